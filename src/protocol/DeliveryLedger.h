#pragma once

#include <QList>
#include <QUuid>

#include <array>
#include <cstdint>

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
    // The same ids for a lookup that does not walk the list: every text asks, and every text
    // adds one and evicts one. Open addressing over a fixed table at most 40 % full; a QSet
    // took ten times as long, most of it to rehash its neighbours on every removal.
    class Index {
    public:
        bool contains(const QUuid &id) const;
        void insert(const QUuid &id);
        void remove(const QUuid &id);

    private:
        static constexpr std::size_t slots = 512; // a power of two, over twice the capacity
        static std::size_t home(const QUuid &id);
        std::array<QUuid, slots> m_ids{};
        std::array<bool, slots> m_used{};
    };
    Index m_index;
};
