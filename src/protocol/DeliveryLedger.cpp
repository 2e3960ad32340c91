#include "DeliveryLedger.h"

DeliveryLedger::DeliveryLedger(QList<QUuid> ids)
    : ids(std::move(ids)) {
    if (this->ids.size() > capacity)
        this->ids.remove(0, this->ids.size() - capacity);
}

bool DeliveryLedger::contains(const QUuid &id) const {
    return ids.contains(id);
}

void DeliveryLedger::record(const QUuid &id) {
    if (contains(id))
        return;
    ids.append(id);
    if (ids.size() > capacity)
        ids.remove(0, ids.size() - capacity);
}
