#pragma once

// Why a try failed, decided where it failed (net/ for transfers, disk/ for files): the retry
// rules and the window read the kind, the log the detail (failure.h). Plain C++, so the
// scheduler that reads it knows no Qt.
enum class FailureKind {
    NotFound,      // HTTP 404 or 410
    Refused,       // any other status that is not 2xx
    Busy,          // HTTP 503 or 429: the server asks to be tried again later
    TooSlow,       // no byte for the stall limit, or under the low-speed rule
    Unreachable,   // the name does not resolve, or no connection
    NoRoom,        // the volume would keep less than its reserve
    InUse,         // another program holds the target
    Mismatch,      // the result is not what the list or the manifest says
    CannotUnpack,  // a complete body that is not a valid stream
    TooLarge,      // the body goes past what such a file can be (a text's bound)
    Interrupted,   // the window is leaving
    Other,
};
