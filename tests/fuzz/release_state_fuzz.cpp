// Invariant: a state file reads as release 0 unless it is exactly what format_release_state writes
// for the state it reads as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/release/release_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const ReleaseState state = parse_release_state(text);
    const ReleaseState none;
    if (state.release < 0) std::abort();
    if (format_release_state(state) == text) return 0;
    if (state.release != none.release || state.manifest != none.manifest || state.complete ||
        !state.mirrors.isEmpty())
        std::abort();
    return 0;
}
