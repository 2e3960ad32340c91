/*
 * Holds the latest value of each key for reads and, beside it, each write in order as "key=value",
 * repeats included.
 */
#pragma once

#include "Defaults.h"

#include <QHash>
#include <QStringList>

// User defaults in memory, recording every write.
class FakeDefaults final : public Defaults {
public:
    std::optional<QString> string(const QString &key) const override {
        // A key stored with an empty value is still found; only a missing one gives nullopt.
        auto it = values.constFind(key);
        return it == values.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    void setString(const QString &key, const QString &value) override {
        values.insert(key, value);
        writes.append(key + QLatin1Char('=') + value);
    }

    QHash<QString, QString> values;
    QStringList writes;
};
