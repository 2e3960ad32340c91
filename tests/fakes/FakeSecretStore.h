#pragma once

#include "SecretStore.h"

#include <QHash>
#include <QList>
#include <QStringList>

// A secret store in memory. Every call is recorded; the status of each kind of call can be
// scripted (a queue of statuses, consumed one per call, taking precedence over the real
// behaviour).
class FakeSecretStore final : public SecretStore {
public:
    struct Item {
        QByteArray data;
        Accessibility accessibility;
    };

    std::int32_t copyMatching(const Query &query, std::optional<QByteArray> *data) override {
        calls.append(QStringLiteral("copyMatching"));
        if (!copyStatuses.isEmpty())
            return copyStatuses.takeFirst();
        auto it = items.constFind(key(query));
        if (it == items.cend())
            return SecretStatus::itemNotFound;
        *data = it->data;
        return SecretStatus::success;
    }
    std::int32_t update(const Query &query, const QByteArray &data) override {
        calls.append(QStringLiteral("update"));
        if (!updateStatuses.isEmpty())
            return updateStatuses.takeFirst();
        auto it = items.find(key(query));
        if (it == items.end())
            return SecretStatus::itemNotFound;
        it->data = data;
        return SecretStatus::success;
    }
    std::int32_t add(const Query &query, const QByteArray &data,
                     Accessibility accessibility) override {
        calls.append(QStringLiteral("add"));
        if (!addStatuses.isEmpty())
            return addStatuses.takeFirst();
        if (items.contains(key(query)))
            return -25299; // duplicate item
        items.insert(key(query), Item{data, accessibility});
        return SecretStatus::success;
    }

    QString lastProblem() const override { return problem; }

    static QString key(const Query &query) {
        return query.service + QLatin1Char('/') + query.account;
    }

    QHash<QString, Item> items;
    QStringList calls;
    QList<std::int32_t> copyStatuses;
    QList<std::int32_t> updateStatuses;
    QList<std::int32_t> addStatuses;
    QString problem; // what lastProblem() says
};
