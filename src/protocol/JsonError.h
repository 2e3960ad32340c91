#pragma once

#include "UserFacingError.h"

#include <QString>

// A JSON text that could not be read (malformed, invalid UTF-8, a missing key, a null or
// mistyped value, an unknown kind, a UUID that does not parse) or written. detail() says which,
// for tests and debugging; the user sees only the general description.
class JsonError : public UserFacingError {
public:
    explicit JsonError(QString detail)
        : m_detail(std::move(detail)) {}
    const QString &detail() const { return m_detail; }
    QString localizedDescription() const override;

private:
    QString m_detail;
};
