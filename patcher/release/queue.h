#pragma once
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>

#include "patcher/release/names.h"

// The client file check as a pure decision: which names to download, in which order.

struct QueueRules {
    QString packExtension;      // e.g. ".kpk"
    QString indexExtension;     // e.g. ".kix"
    bool repair = false;        // fingerprint pack files too; index files no longer pull their pack
    QString notFoundText;       // the local value logged for a missing file
    QStringList launcherFiles;  // names the launcher keeps for itself (see names.h)
    QString unreadableText;     // the local value logged for a file that is there but cannot be read
};

struct QueueProbe {
    // True when `name` is a regular file in the client folder.
    std::function<bool(const QString& name)> exists;
    // The file's fingerprint; nothing when it exists but cannot be read.
    std::function<std::optional<QString>(const QString& name)> fingerprint;
    // Called for every file that needs an update, with the cleaned server value and the local value.
    std::function<void(const QString& name, const QString& server, const QString& local)> needsUpdate;
    // Called for a file that exists but could not be fingerprinted; it is then treated as changed.
    std::function<void(const QString& name)> unreadable;
    // Called for a name the launcher never writes (see names.h); the entry is then skipped.
    std::function<void(const QString& name, NameVerdict verdict)> refused;
};

// The download queue, in list order: compressed types as name + ".bz"; in a normal run a changed
// index file is preceded by its pack file. Names the launcher never writes are skipped.
QStringList build_download_queue(const QVector<QPair<QString, QString>>& entries, const QueueRules& rules,
                                 const QueueProbe& probe);

// The queue name of the pack file that goes with an index file ("x.kix" -> "x.kpk.bz"); empty for
// a name that is not an index file.
QString pack_of_index(const QString& name, const QueueRules& rules);

// The extension of the last path component from its last dot, leading dots not counting; "" if none.
QString file_extension(const QString& name);
// True for ".exe", ".dll", ".bat" and the pack extension (exact case).
bool travels_compressed(const QString& extension, const QString& packExtension);
// Percent-encodes a client file name for use in a URL; "/" stays.
QString url_encode_path(const QString& name);
