#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

namespace Uuid {
// The 36-character text form: upper-case hexadecimal digits in groups 8-4-4-4-12.
QString text(const QUuid &uuid);
// The same form, appended to out as 36 ASCII bytes.
void appendText(QByteArray &out, const QUuid &uuid);
// The same 36 bytes written at `at`; returns the end.
char *writeText(char *at, const QUuid &uuid);
// Reads the 36-character form, upper- or lower-case digits; nothing for any other text
// (braces, missing hyphens, other lengths).
std::optional<QUuid> parse(QStringView text);
// The same for the form in ASCII bytes.
std::optional<QUuid> parse(QByteArrayView text);
} // namespace Uuid
