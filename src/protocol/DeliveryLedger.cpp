#include "DeliveryLedger.h"

DeliveryLedger::DeliveryLedger(QList<QUuid> ids) {
    // The last `capacity` of them, each once, in their order.
    const qsizetype from = std::max<qsizetype>(0, ids.size() - capacity);
    for (qsizetype i = from; i < ids.size(); ++i)
        record(ids[i]);
}

bool DeliveryLedger::contains(const QUuid &id) const {
    return m_index.contains(id);
}

void DeliveryLedger::record(const QUuid &id) {
    if (m_index.contains(id))
        return;
    ids.append(id);
    m_index.insert(id);
    if (ids.size() > capacity) {
        m_index.remove(ids.first());
        ids.removeFirst();
    }
}
