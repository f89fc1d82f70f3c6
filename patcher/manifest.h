#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>

#include "patcher/sinks.h"

// A release's signed manifest: what an edition with an update key installs and runs, and
// nothing else. Text, one record per line (see docs/manifest.md); the operator's tool writes
// it and signs its exact bytes with Ed25519.

struct SignedFile {
    Sha256 sha256{};
    qint64 size = 0;
};

struct Manifest {
    SignedFile list;  // the patch list's exact bytes
    int version = 0;  // the patch list's Version
    std::optional<SignedFile> launcher;
    std::optional<SignedFile> script;
    QHash<QString, SignedFile> files;  // by listed name, once unpacked
};

QByteArray format_manifest(const Manifest& manifest);
std::optional<Manifest> parse_manifest(const QByteArray& text, QString* error);

Sha256 sha256_of(const QByteArray& data);

// The release as a keyed launcher checks it before using any entry: `signature` (128 hex digits)
// is valid for `manifest` under the raw 32-byte `publicKey`, the list is the signed one, its
// Version is the signed version, and every one of its client entries has a signed file.
std::optional<Manifest> verify_release(const QByteArray& publicKey, const QByteArray& manifest,
                                       const QByteArray& signature, const QByteArray& list, QString* error);

// Where a release keeps its manifest and the signature, beside the patch list.
inline QString manifest_url(const QString& listUrl) {
    return listUrl + QStringLiteral(".manifest");
}
inline QString signature_url(const QString& listUrl) {
    return listUrl + QStringLiteral(".manifest.sig");
}
