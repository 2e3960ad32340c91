#pragma once

#include <QSettings>
#include <QString>

#include <mutex>
#include <optional>

// The user defaults port: a small store of user settings that outlives the process.
class Defaults {
public:
    virtual ~Defaults() = default;
    virtual std::optional<QString> string(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
};

// The real back end: QSettings (organisation "lanternpost", application "quillcast"), read
// once at the first question and kept in memory; writes go to both. A change that another
// program makes to the file is seen by the next instance, not by this one.
class SettingsDefaults final : public Defaults {
public:
    SettingsDefaults();
    ~SettingsDefaults() override;
    std::optional<QString> string(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;

private:
    mutable std::mutex m_mutex;
    mutable std::optional<QSettings::SettingsMap> m_values;
};
