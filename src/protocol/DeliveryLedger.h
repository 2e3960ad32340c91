#pragma once

#include <QList>
#include <QSet>
#include <QUuid>

// The ids of the packets delivered lately, oldest first, without duplicates, at most
// `capacity`: a repeat of a delivered packet is answered without delivering it again.
struct DeliveryLedger {
    static constexpr qsizetype capacity = 200;

    QList<QUuid> ids;

    DeliveryLedger() = default;
    // Keeps the last `capacity` ids of the list.
    explicit DeliveryLedger(QList<QUuid> ids);

    bool contains(const QUuid &id) const;
    // Appends a new id, evicting the oldest beyond capacity; a known id changes nothing.
    void record(const QUuid &id);

    friend bool operator==(const DeliveryLedger &a, const DeliveryLedger &b) {
        return a.ids == b.ids;
    }

private:
    // The same ids for a lookup that does not walk the list: every text asks.
    QSet<QUuid> m_index;
};
