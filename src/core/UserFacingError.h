#pragma once

#include <QString>

#include <exception>

// Base of every error that carries, or produces, one text for the user. The text is produced
// when it is read, so it follows the interface language in force at that moment.
class UserFacingError : public std::exception {
public:
    virtual QString localizedDescription() const = 0;
    const char *what() const noexcept override { return "Quillcast error"; }
};
