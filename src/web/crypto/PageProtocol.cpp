/*
 * Gives the short text for a close code as a string literal, which the caller must not free.
 */
#include "PageProtocol.h"

namespace PageProtocol {

const char *closeReason(Close code) {
    // There is no default label, so compilers that check enum switches can report a code added
    // without a text.
    switch (code) {
    case normal:
        return "";
    case goingAway:
        return "going away";
    case policyViolated:
        return "policy violated";
    case tooBig:
        return "too big";
    case internalError:
        return "internal error";
    case badMessage:
        return "bad message";
    case pairingLocked:
        return "pairing locked";
    case wrongCode:
        return "wrong code";
    case unknownDevice:
        return "unknown device";
    case notAuthenticated:
        return "not authenticated";
    case frameRefused:
        return "frame refused";
    case otherPhoneConnected:
        return "another phone is connected";
    case forgotten:
        return "forgotten";
    case timeout:
        return "timeout";
    case replaced:
        return "replaced";
    case secretRefreshed:
        return "secret refreshed";
    }
    // Reached only by a number outside the enum's list, which a Close can hold because its
    // underlying type is fixed.
    return "";
}

} // namespace PageProtocol
