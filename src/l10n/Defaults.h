#pragma once

#include <QString>

#include <optional>

// The user defaults port: a small store of user settings that outlives the process.
class Defaults {
public:
    virtual ~Defaults() = default;
    virtual std::optional<QString> string(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
};

// The real back end: QSettings (organisation "lanternpost", application "quillcast").
class SettingsDefaults final : public Defaults {
public:
    std::optional<QString> string(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
};
