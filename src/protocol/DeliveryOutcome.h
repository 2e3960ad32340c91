#pragma once

#include <QString>

// What a delivery of a text or key came to: the flag and the short message that the user sees
// and the phone receives in the receipt.
struct DeliveryOutcome {
    bool success = false;
    QString message;
    friend bool operator==(const DeliveryOutcome &, const DeliveryOutcome &) = default;
};
