#pragma once
// CRC-32 (zlib's) and its forgery: four bytes chosen so that other content has a given CRC-32,
// what anyone who can write a server's folder can do to pass a CRC-32 comparison.
#include <QByteArray>
#include <array>

inline const std::array<quint32, 256>& crc32_table() {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// The CRC register after `size` bytes of `data`, before the final inversion.
inline quint32 crc32_register(const QByteArray& data, int size) {
    quint32 reg = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i)
        reg = crc32_table()[(reg ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (reg >> 8);
    return reg;
}

inline quint32 crc32_of(const QByteArray& data) {
    return crc32_register(data, data.size()) ^ 0xFFFFFFFFu;
}

// `data` with its last four bytes replaced so that its CRC-32 is `target`.
inline QByteArray with_crc(QByteArray data, quint32 target) {
    const auto& table = crc32_table();
    // Walk the register back from the wanted end through four bytes, then pick the bytes that
    // lead there from the register the rest of the data leaves.
    quint32 want = target ^ 0xFFFFFFFFu;
    for (int step = 0; step < 4; ++step) {
        quint32 j = 0;
        while (table[j] >> 24 != want >> 24) ++j;
        want = ((want ^ table[j]) << 8) | j;
    }
    const quint32 bytes = want ^ crc32_register(data, data.size() - 4);
    for (int i = 0; i < 4; ++i) data[data.size() - 4 + i] = static_cast<char>((bytes >> (8 * i)) & 0xFF);
    return data;
}
