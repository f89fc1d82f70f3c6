/*
 * Walks the list entries once and turns each outdated one into the names to fetch. Disk access and
 * reporting go through the probe's callbacks, so the decision itself opens no file. The name
 * helpers work on text alone: the extension decides both whether a name gets ".bz" and whether it
 * brings a pack along.
 */
#include "patcher/release/queue.h"

#include <QUrl>
#include <algorithm>

namespace {

int last_separator(const QString& name) {
    // A missing separator gives -1, so the component of a bare name starts at 0.
    return std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
}

}  // namespace

QString file_extension(const QString& name) {
    const QString component = name.mid(last_separator(name) + 1);
    int start = 0;
    while (start < component.size() && component[start] == QLatin1Char('.')) ++start;
    const int dot = component.lastIndexOf(QLatin1Char('.'));
    // For ".cfg" start is 1 and dot is 0, so there is no extension; for ".a.dll" start is 1 and
    // dot is 2, which gives ".dll".
    if (dot < start) return {};
    return component.mid(dot);
}

bool travels_compressed(const QString& extension, const QString& packExtension) {
    return extension == QLatin1String(".exe") || extension == QLatin1String(".dll") ||
           extension == QLatin1String(".bat") || (!packExtension.isEmpty() && extension == packExtension);
}

QString url_encode_path(const QString& name) {
    return QString::fromLatin1(QUrl::toPercentEncoding(name, "/"));
}

QString pack_of_index(const QString& name, const QueueRules& rules) {
    const QString extension = file_extension(name);
    if (extension.isEmpty() || extension != rules.indexExtension) return {};
    return name.left(name.size() - extension.size()) + rules.packExtension + QStringLiteral(".bz");
}

QStringList build_download_queue(const QVector<QPair<QString, QString>>& entries, const QueueRules& rules,
                                 const QueueProbe& probe) {
    QStringList queue;
    NameTable names(rules.launcherFiles);
    for (const auto& [name, value] : entries) {
        // Every entry takes its place in the table, so a later twin of a skipped pack is refused.
        const NameVerdict verdict = names.admit(name);
        if (!rules.repair && !rules.packExtension.isEmpty() && name.endsWith(rules.packExtension)) continue;
        if (verdict != NameVerdict::Ok) {
            if (probe.refused) probe.refused(name, verdict);
            continue;
        }

        QString version = value.trimmed();
        version.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));

        QString local = rules.notFoundText;
        bool readable = true;
        // Unlike the reporting callbacks, exists and fingerprint are called without a check, so
        // the caller must set both.
        if (probe.exists(name)) {
            const std::optional<QString> fingerprint = probe.fingerprint(name);
            readable = fingerprint.has_value();
            local = fingerprint.value_or(rules.unreadableText);
            if (!readable && probe.unreadable) probe.unreadable(name);
        }
        // An unreadable file counts as changed, even against an empty server value.
        if (readable && local == version) continue;
        if (probe.needsUpdate) probe.needsUpdate(name, version, local);

        // A normal run skips listed packs above, so a pack gets into the queue only through its
        // changed index. A repair compares the packs themselves, and pulling one here as well
        // could queue it twice.
        const QString pack = rules.repair ? QString() : pack_of_index(name, rules);
        if (travels_compressed(file_extension(name), rules.packExtension)) {
            queue << name + QStringLiteral(".bz");
        } else if (!pack.isEmpty()) {
            queue << pack << name;
        } else {
            queue << name;
        }
    }
    return queue;
}
