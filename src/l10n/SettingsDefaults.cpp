#include "Defaults.h"

#include <QSettings>

using namespace Qt::StringLiterals;

// A fresh QSettings per call: it is cheap (Qt caches the parsed file), safe from any thread,
// and sees a value written by another process at the next read.

std::optional<QString> SettingsDefaults::string(const QString &key) const {
    const QSettings store(u"lanternpost"_s, u"quillcast"_s);
    const QVariant value = store.value(key);
    if (!value.isValid() || value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString();
}

void SettingsDefaults::setString(const QString &key, const QString &value) {
    QSettings store(u"lanternpost"_s, u"quillcast"_s);
    store.setValue(key, value);
}
