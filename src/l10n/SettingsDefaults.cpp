#include "Defaults.h"

#include <QSettings>

using namespace Qt::StringLiterals;

namespace {

QSettings::SettingsMap readAll() {
    const QSettings store(u"lanternpost"_s, u"quillcast"_s);
    QSettings::SettingsMap values;
    const QStringList keys = store.allKeys();
    for (const QString &key : keys)
        values.insert(key, store.value(key));
    return values;
}

} // namespace

// Every text lookup asks for the interface language: the values are read once, and from then
// on answered from memory, with no file-system call. Our own writes go to the file and to
// memory; what another program writes there is seen by the next instance (the next start).
SettingsDefaults::SettingsDefaults() = default;
SettingsDefaults::~SettingsDefaults() = default;

std::optional<QString> SettingsDefaults::string(const QString &key) const {
    const std::lock_guard lock(m_mutex);
    if (!m_values)
        m_values = readAll();
    const auto it = m_values->constFind(key);
    if (it == m_values->cend() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

void SettingsDefaults::setString(const QString &key, const QString &value) {
    const std::lock_guard lock(m_mutex);
    if (!m_values)
        m_values = readAll();
    {
        QSettings store(u"lanternpost"_s, u"quillcast"_s);
        store.setValue(key, value);
        store.sync();
    }
    m_values->insert(key, value);
}
