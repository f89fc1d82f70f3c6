// Invariant: two names a table admits never fold to one, by either key (Windows would store them
// as one file), and a name admitted has no verdict of its own against it.
#include <QSet>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/release/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One name per line, as a patch list gives them (decoded the same lenient way).
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QStringList own = launcher_files(QStringLiteral("patch.log"), QStringLiteral("launcher.lock"));
    NameTable table(own);
    QSet<QString> folded, upper;
    for (const QString& name : text.split(QLatin1Char('\n'))) {
        const NameVerdict verdict = table.admit(name);
        if (verdict != NameVerdict::Ok) {
            if (verdict_reason(verdict).isEmpty()) std::abort();
            continue;
        }
        if (name_verdict(name, own) != NameVerdict::Ok) std::abort();
        if (folded.contains(folded_name(name)) || upper.contains(upper_name(name))) std::abort();
        folded.insert(folded_name(name));
        upper.insert(upper_name(name));
    }
    return 0;
}
