// Invariant: every line taken names a frame that stays inside the deltas folder, has two
// fingerprints of eight lower-case hex digits and a size of -1 or more, and the index finds it.
#include <QRegularExpression>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/release/delta_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QRegularExpression fingerprint(QStringLiteral("^[0-9a-f]{8}$"));
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QVector<DeltaLine> lines = parse_delta_index(body, 64);
    if (lines.size() > 64) std::abort();
    const DeltaIndex index(body);
    if (lines.size() < 64 && index.size() != lines.size()) std::abort();
    for (const DeltaLine& line : lines) {
        if (!is_safe_delta_path(line.file) || line.file.startsWith(QLatin1Char('/')) ||
            line.file.split(QLatin1Char('/')).contains(QStringLiteral("..")) || line.size < -1 ||
            !fingerprint.match(line.oldCrc).hasMatch() || !fingerprint.match(line.newCrc).hasMatch() ||
            line.name.isEmpty())
            std::abort();
        const DeltaLine* found = index.find(line.name, line.oldCrc, line.newCrc.toUpper());
        if (!found || found->name != line.name || found->oldCrc != line.oldCrc ||
            found->newCrc != line.newCrc)
            std::abort();
    }
    return 0;
}
