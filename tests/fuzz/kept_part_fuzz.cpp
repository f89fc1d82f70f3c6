// Invariant: a kept part's record parses only when it is exactly what format_kept_part writes for
// the part it reads as, and never past its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/disk/kept_part.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::optional<KeptPart> part = parse_kept_part(text);
    if (!part) return 0;
    if (text.size() > KEPT_PART_MAX_BYTES || part->name.isEmpty() || part->validator.isEmpty()) std::abort();
    if (format_kept_part(*part) != text) std::abort();
    return 0;
}
