#pragma once

#include "UserFacingError.h"

// The peer link's error (PeerLink::LinkError); declared here because the channel throws it.
class LinkError : public UserFacingError {
public:
    enum Case { notConnected };
    QString localizedDescription() const override;
};
