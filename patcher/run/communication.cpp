#include "patcher/run/communication.h"

PatcherCommunication::PatcherCommunication() {
    // Queued across threads, so the type must be known to the meta-object system.
    qRegisterMetaType<KeyedText>();
}
