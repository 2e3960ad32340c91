#pragma once

#include <QString>

// The name under which this computer is shown to phones: the pretty host name of
// /etc/machine-info, else the host name; empty when neither is set.
QString hostDisplayName();

// The PRETTY_HOSTNAME of a machine-info text (shell-style assignments, values possibly quoted).
QString prettyHostName(const QByteArray &machineInfo);
