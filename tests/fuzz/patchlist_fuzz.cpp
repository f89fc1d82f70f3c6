// Invariant: a body that decodes as UTF-8 is its text's exact bytes, and the parsed list names each
// entry once, finds each by name, and a reserved value taken out has no CR or LF.
#include <QSet>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/release/patchlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString text;
    if (!decode_utf8(body, &text)) return 0;
    if (text.toUtf8() != body) std::abort();
    PatchList list = parse_patch_list(text);
    QSet<QString> names;
    for (const auto& [name, value] : list.entries()) {
        if (names.contains(name) || name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\t')))
            std::abort();
        names.insert(name);
        if (list.value(name) != value) std::abort();
    }
    if (names.size() != list.size()) std::abort();
    for (const char* reserved : {"Version", "NewPatchUrl", "NewScriptUrl", "PatchUrl"}) {
        const int before = list.size();
        const std::optional<QString> value = take_reserved(list, QLatin1String(reserved));
        if (value && (value->contains(QLatin1Char('\r')) || value->contains(QLatin1Char('\n')) ||
                      list.size() != before - 1 || list.value(QLatin1String(reserved))))
            std::abort();
    }
    return 0;
}
