/*
 * Turns a CRC-32 value or a SHA-256 digest into lower-case hexadecimal text of fixed width, for
 * display or comparison.
 */
#include "patcher/release/file_expectations.h"

#include <QByteArray>

QString fingerprint_text(std::uint32_t crc) {
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0'));
}

QString sha256_hex(const Sha256& digest) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size())).toHex());
}
