#include "DeliveryLedger.h"

#include <cstring>

static_assert(DeliveryLedger::capacity * 2 < 512, "the index must stay sparse");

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

std::size_t DeliveryLedger::Index::home(const QUuid &id) {
    // Ids are mostly random already; the multiply spreads those that are not (counters).
    static_assert(sizeof(QUuid) == 16);
    std::uint64_t half[2];
    std::memcpy(half, &id, sizeof half);
    const std::uint64_t mixed = (half[0] ^ (half[1] * 0x9E3779B97F4A7C15u)) * 0xBF58476D1CE4E5B9u;
    return std::size_t(mixed >> 55); // the top 9 bits: 0 to 511
}

bool DeliveryLedger::Index::contains(const QUuid &id) const {
    for (std::size_t i = home(id); m_used[i]; i = (i + 1) % slots) {
        if (m_ids[i] == id)
            return true;
    }
    return false;
}

void DeliveryLedger::Index::insert(const QUuid &id) {
    std::size_t i = home(id);
    while (m_used[i])
        i = (i + 1) % slots;
    m_ids[i] = id;
    m_used[i] = true;
}

void DeliveryLedger::Index::remove(const QUuid &id) {
    std::size_t hole = home(id);
    while (m_used[hole] && !(m_ids[hole] == id))
        hole = (hole + 1) % slots;
    if (!m_used[hole])
        return;
    // Backward shift: every later entry of the run that may stand in the hole moves into it,
    // so that lookups never need a marker for removed entries.
    for (std::size_t next = (hole + 1) % slots; m_used[next]; next = (next + 1) % slots) {
        const std::size_t wanted = home(m_ids[next]);
        // Movable when its home is not within (hole, next], cyclically.
        const bool between = hole < next ? (wanted > hole && wanted <= next)
                                         : (wanted > hole || wanted <= next);
        if (between)
            continue;
        m_ids[hole] = m_ids[next];
        hole = next;
    }
    m_used[hole] = false;
    m_ids[hole] = QUuid();
}
