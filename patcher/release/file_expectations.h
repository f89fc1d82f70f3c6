#pragma once
#include <QString>
#include <QtGlobal>
#include <array>
#include <cstdint>
#include <optional>

// What the release says a client file must be, and how its fingerprints are written.

using Sha256 = std::array<unsigned char, 32>;

// What a file must be before it may take its target's place; an unset field is not checked.
struct FileExpectations {
    std::optional<QString> crc;    // the list's CRC-32 text, compared ignoring letter case
    std::optional<Sha256> sha256;  // from a signed manifest
    std::optional<qint64> size;    // from a signed manifest; also the most `write` accepts
};

// Eight lower-case hexadecimal digits, leading zeros kept.
QString fingerprint_text(std::uint32_t crc);
// Lower-case hexadecimal.
QString sha256_hex(const Sha256& digest);
