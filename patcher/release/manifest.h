#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

#include "patcher/release/file_expectations.h"

// A release's signed manifest: what an edition with an update key installs and runs, and
// nothing else. Text, one record per line (see docs/manifest.md); the operator's tool writes
// it and signs its exact bytes with Ed25519.

struct SignedFile {
    Sha256 sha256{};
    qint64 size = 0;
};

struct Manifest {
    QString project;     // the id of the project whose launchers may use the release
    qint64 release = 0;  // raised by every publish; a keyed launcher never goes back
    QDateTime expires;   // UTC, whole seconds; a keyed launcher refuses the release after it
    SignedFile list;     // the patch list's exact bytes
    int version = 0;     // the patch list's Version
    std::optional<SignedFile> launcher;
    std::optional<SignedFile> script;
    QHash<QString, SignedFile> files;  // by listed name, once unpacked
    // Other base URLs the client files are served at (absolute http or https, ending in "/"),
    // in the operator's order. Not used by launchers yet.
    QStringList mirrors;
};

// At most this many mirror records; more is a malformed manifest.
constexpr int MAX_MIRRORS = 16;
// A mirror's URL as a record takes it: absolute http or https, with a host, ending in "/".
bool is_mirror_url(const QString& url);

QByteArray format_manifest(const Manifest& manifest);
std::optional<Manifest> parse_manifest(const QByteArray& text, QString* error);

Sha256 sha256_of(const QByteArray& data);

// The expiry as the manifest writes it: ISO 8601, UTC, seconds ("2027-01-31T12:00:00Z").
QString format_expiry(const QDateTime& utc);
// Nothing unless the text is exactly of that form and a real time.
std::optional<QDateTime> parse_expiry(const QByteArray& text);

// A signature file holds one line per signing key: a build knows at most two keys, and while
// `patchtool resign` swaps the manifest the file holds the old and the new lines of each. Anything
// longer is refused before a single signature is checked, so a padded file costs no time.
constexpr int MAX_SIGNATURE_LINES = 8;
constexpr int MAX_SIGNATURE_BYTES = MAX_SIGNATURE_LINES * 130;  // 128 hex digits and CR LF each

// The release as a keyed launcher checks it before using any entry: one line of `signature`
// (each line 128 hex digits) is valid for `manifest` under one of the raw 32-byte `publicKeys`,
// the list is the signed one, its Version is the signed version, and every one of its client
// entries has a signed file. `signedBy`, when given, gets the index of the key that signed.
std::optional<Manifest> verify_release(const QVector<QByteArray>& publicKeys, const QByteArray& manifest,
                                       const QByteArray& signature, const QByteArray& list, QString* error,
                                       int* signedBy = nullptr);
inline std::optional<Manifest> verify_release(const QByteArray& publicKey, const QByteArray& manifest,
                                              const QByteArray& signature, const QByteArray& list,
                                              QString* error) {
    return verify_release(QVector<QByteArray>{publicKey}, manifest, signature, list, error);
}

// Where a release keeps its manifest and the signature, beside the patch list.
inline QString manifest_url(const QString& listUrl) {
    return listUrl + QStringLiteral(".manifest");
}
inline QString signature_url(const QString& listUrl) {
    return listUrl + QStringLiteral(".manifest.sig");
}
