/*
 * Checks a bounded record of ids: a new id is appended, the oldest leaves once more than 200 are
 * held, and a repeat is ignored. The list in ledger.ids and the answers of contains() describe the
 * same state, so the tests compare both after filling, evicting, repeating and constructing from a
 * list. The closing test drives a ledger beside a plain QList through 20000 steps.
 */
#include "DeliveryLedger.h"

#include <QRandomGenerator>
#include <QTest>

namespace {
// Distinct, recognisable ids: the n-th id carries n in its first field.
QUuid idNumber(uint n) {
    // The trailing 1 keeps idNumber(0) from being the null QUuid, so number 0 is a real entry.
    return QUuid(n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
}

QList<QUuid> ids(uint from, uint count) {
    QList<QUuid> out;
    for (uint n = from; n < from + count; ++n)
        out.append(idNumber(n));
    return out;
}
} // namespace

class TestDeliveryLedger final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newLedgerIsEmpty() {
        const DeliveryLedger ledger;
        QVERIFY(ledger.ids.isEmpty());
        QVERIFY(!ledger.contains(idNumber(0)));
        QVERIFY(!ledger.contains(QUuid()));
    }

    void oldestIsEvictedBeyondCapacity() {
        DeliveryLedger ledger;
        for (const QUuid &id : ids(0, 200))
            ledger.record(id);
        QCOMPARE(ledger.ids, ids(0, 200));
        for (const QUuid &id : ids(0, 200))
            QVERIFY(ledger.contains(id));

        ledger.record(idNumber(200));
        QCOMPARE(ledger.ids.size(), DeliveryLedger::capacity);
        QVERIFY(!ledger.contains(idNumber(0)));
        QVERIFY(ledger.contains(idNumber(200)));
        // Id 200 is the 201st, so 0 leaves and 1 to 200 stay in recording order.
        QCOMPARE(ledger.ids, ids(1, 200));
    }

    // A repeat neither counts again nor refreshes the id: the first recording decides its place.
    void repeatChangesNothing() {
        DeliveryLedger ledger;
        const QUuid a = idNumber(1000);
        ledger.record(a);
        // Together with a, these 199 ids fill the ledger to exactly 200, which leaves a as the
        // next one to go.
        for (const QUuid &id : ids(0, 199))
            ledger.record(id);
        const DeliveryLedger before = ledger;
        ledger.record(a);
        QCOMPARE(ledger, before);

        ledger.record(idNumber(500));
        // Had the repeat moved a to the end, id 0 would have gone instead.
        QVERIFY(!ledger.contains(a));
        QCOMPARE(ledger.ids.first(), idNumber(0));
        QCOMPARE(ledger.ids.last(), idNumber(500));
        QCOMPARE(ledger.ids.size(), 200);
    }

    void constructionKeepsTheLastEntries_data() {
        QTest::addColumn<uint>("count");
        QTest::newRow("none") << 0u;
        QTest::newRow("one") << 1u;
        QTest::newRow("200") << 200u;
        QTest::newRow("201") << 201u;
        QTest::newRow("250") << 250u;
    }
    void constructionKeepsTheLastEntries() {
        QFETCH(uint, count);
        const DeliveryLedger ledger(ids(0, count));
        const uint kept = std::min(count, 200u);
        // For 250 ids, kept is 200 and the expected list starts at 50, so 50 to 249 remain.
        QCOMPARE(ledger.ids, ids(count - kept, kept));
        for (const QUuid &id : ids(0, count))
            QCOMPARE(ledger.contains(id), ledger.ids.contains(id));
    }

    // Many texts, repeats among them, against a plain list that does what the ledger promises:
    // the index must agree with the list through every eviction.
    void agreesWithAPlainListOverManyTexts_data() {
        QTest::addColumn<bool>("counters");
        QTest::newRow("random ids") << false;
        QTest::newRow("ids that count up") << true;
    }
    void agreesWithAPlainListOverManyTexts() {
        QFETCH(bool, counters);
        // The fixed seed gives the same pattern of new and repeated ids on each run.
        QRandomGenerator random(14);
        DeliveryLedger ledger;
        QList<QUuid> expected;
        QList<QUuid> seen;
        for (uint n = 0; n < 20000; ++n) {
            QUuid id;
            // The empty check comes first because bounded() and the index below need at least one
            // id seen.
            if (!seen.isEmpty() && random.bounded(4) == 0) {
                // A repeat of a recent id: one still known, or one evicted lately.
                const qsizetype back = random.bounded(std::min<qsizetype>(seen.size(), 400));
                id = seen[seen.size() - 1 - back];
            } else if (counters) {
                id = QUuid(n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
            } else {
                id = QUuid::createUuid();
            }
            seen.append(id);
            // Asked before record(), so a new or evicted id must still be unknown here.
            QCOMPARE(ledger.contains(id), expected.contains(id));
            ledger.record(id);
            if (!expected.contains(id)) {
                expected.append(id);
                if (expected.size() > DeliveryLedger::capacity)
                    expected.removeFirst();
            }
            // The full comparison walks the whole history, so it runs only at n = 0, 997, 1994 and
            // so on; the check above covers the current id at each step.
            if (n % 997 == 0) {
                QCOMPARE(ledger.ids, expected);
                for (const QUuid &known : std::as_const(seen))
                    QCOMPARE(ledger.contains(known), expected.contains(known));
            }
        }
        QCOMPARE(ledger.ids, expected);
    }
};

QTEST_APPLESS_MAIN(TestDeliveryLedger)
#include "tst_deliveryledger.moc"
