#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The six keys that the phone can press on the desktop.
class RemoteKey {
public:
    // "delete" is a C++ keyword, hence the underscore.
    enum Value : quint8 { enter, delete_, up, down, left, right };
    static constexpr std::array<Value, 6> allCases{enter, delete_, up, down, left, right};

    constexpr RemoteKey(Value value)
        : m_value(value) {}
    constexpr Value value() const { return m_value; }

    // Exact match: case-sensitive, no trimming.
    static std::optional<RemoteKey> fromRawValue(QStringView raw);
    QString rawValue() const;
    // The key's name in the interface language (zh-Hans: "回车", "退格", "上", "下", "左", "右").
    QString displayName() const;

    friend constexpr bool operator==(RemoteKey, RemoteKey) = default;

private:
    Value m_value;
};
