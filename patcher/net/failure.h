#pragma once
#include <QString>

#include "patcher/net/failure_kind.h"

// A failure as the part that met it reports it: the kind for the rules and the window, the
// detail for the log. No one reads the detail to learn the kind.
struct Failure {
    FailureKind kind = FailureKind::Other;
    QString detail;  // for the log
    // How long the server asked to be left alone (its Retry-After), in ms; -1 when it did not say.
    long long retryAfterMs = -1;
};
