#pragma once
#include <QString>

// The log's fixed texts of a download, written the same wherever a download happens (the queue,
// a file alone, an unpacking), so they cannot drift apart.
inline QString unpacking_line(const QString& name) {
    return QStringLiteral("Decompressione %1").arg(name);
}
inline QString cannot_unpack_line(const QString& name) {
    return QStringLiteral("Impossibile estrarre %1").arg(name);
}
inline QString cannot_download_line(const QString& remote) {
    return QStringLiteral("Impossibile scaricare: %1").arg(remote);
}
inline QString retry_try_line(const QString& name, const QString& remote, int attempt) {
    return QStringLiteral("Scarico %1 da %2, tentativo %3").arg(name, remote, QString::number(attempt));
}
