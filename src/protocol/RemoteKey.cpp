#include "RemoteKey.h"

#include "L10n.h"

using namespace Qt::StringLiterals;

namespace {
constexpr std::array<QStringView, 6> rawValues{u"enter", u"delete", u"up",
                                               u"down",  u"left",   u"right"};
} // namespace

std::optional<RemoteKey> RemoteKey::fromRawValue(QStringView raw) {
    for (const Value value : allCases) {
        if (rawValues[value] == raw)
            return RemoteKey(value);
    }
    return std::nullopt;
}

QString RemoteKey::rawValue() const {
    return rawValues[m_value].toString();
}

QString RemoteKey::displayName() const {
    switch (m_value) {
    case enter:
        return L10n::text(u"回车"_s);
    case delete_:
        return L10n::text(u"删除"_s);
    case up:
        return L10n::text(u"上"_s);
    case down:
        return L10n::text(u"下"_s);
    case left:
        return L10n::text(u"左"_s);
    case right:
        return L10n::text(u"右"_s);
    }
    Q_UNREACHABLE();
    return {};
}
