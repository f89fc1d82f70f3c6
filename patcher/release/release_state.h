#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "patcher/release/manifest.h"

// What a keyed launcher remembers of the releases it accepted, so that whoever serves the
// release (a mirror, the network path) can neither take the client back to an older signed
// release nor hold it on today's forever.

struct ReleaseState {
    qint64 release = 0;  // the highest accepted; 0: none yet
    Sha256 manifest{};   // SHA-256 of that release's manifest
    // SHA-256 of the manifest of the last release installed completely. A run that dies during
    // a newer release leaves the client mixed; the operator may then serve this one again
    // (docs/manifest.md), and it is the only older release accepted.
    std::optional<Sha256> complete;
    // The signed mirrors of the highest accepted release: where the next run may still find a
    // release when the primary server cannot be reached (whatever it finds there is verified).
    QStringList mirrors{};
};

// The longest mirror URL the state keeps; a longer one is left out (the build's mirrors and the
// manifest's own still serve the run that read it).
constexpr int MAX_STATE_MIRROR_BYTES = 1024;

// "release<TAB>N<TAB>SHA256"; once a release was installed completely, "complete<TAB>SHA256";
// then a line "mirror<TAB>URL" per mirror. Files written before, without the later lines, still
// read.
QByteArray format_release_state(const ReleaseState& state);
// Anything but what format_release_state writes reads as release 0: a lost or damaged file
// costs the protection until the next release, never a client that cannot patch.
ReleaseState parse_release_state(const QByteArray& text);

enum class ReleaseVerdict {
    Accepted,
    OtherProject,  // signed for another edition that shares the key
    Older,         // a lower release than one accepted before
    Altered,       // the release accepted before, with another manifest
    Expired,
};

// How far the player's clock may be behind the operator's before a release counts as expired.
constexpr qint64 CLOCK_SKEW_SECONDS = 24 * 60 * 60;

// A verified manifest against this client's state at `now` (UTC); `why` says what differs.
ReleaseVerdict judge_release(const Manifest& manifest, const Sha256& manifestSha256, const QString& projectId,
                             const ReleaseState& seen, const QDateTime& now, QString* why);

// The state file's name, one per project, beside the client settings file.
QString release_state_file(const QString& projectId);
QString release_state_path(const QString& projectId);
ReleaseState read_release_state(const QString& path);
// Replaces the file in one step, never through a symbolic link (nor over a folder). False with
// `error` set.
bool write_release_state(const QString& path, const ReleaseState& state, QString* error);

// What a run writes once it has accepted `manifest` (its release, SHA-256 and mirrors), before
// it uses any entry: the highest release stays the highest with its mirrors, the last complete
// one is kept.
ReleaseState state_after_accepting(const ReleaseState& seen, qint64 release, const Sha256& manifest,
                                   const QStringList& mirrors);
// What a run writes once every file of the release of `manifest` is installed.
ReleaseState state_after_completing(const ReleaseState& seen, const Sha256& manifest);
