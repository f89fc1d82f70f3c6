#pragma once
#include <QByteArray>
#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patcher/release/manifest.h"

// The signed parts of a release that publish and resign share: its number, its expiry and the
// manifest with one signature per key.

// Days a release stays good when publish or resign is not told otherwise, and the most they take.
constexpr int DEFAULT_EXPIRY_DAYS = 30;
constexpr int MAX_EXPIRY_DAYS = 3650;
// The highest release number patchtool writes; launchers read up to 18 digits, so a number
// written by hand above this still leaves room, but none is ever written above it.
constexpr qint64 MAX_RELEASE = 1000000000000000LL;

// The release number of the signed release in `outDir`: 0 when it holds none (no manifest, or
// one of the first format, which had no number). False when a manifest is there but unreadable.
bool replaced_release(const std::string& outDir, qint64* release, std::string* error);

// The number a new release of `outDir` gets: one above the one it replaces, or `asked`, which
// must be above it too (a keyed launcher that saw the old one would refuse a lower or an equal one).
bool next_release(const std::string& outDir, std::optional<qint64> asked, qint64* release,
                  std::string* error);

// Now plus `days`, in whole seconds, UTC.
QDateTime expiry_after_days(int days);

// The secret keys of the files, in order; every file's problem in `errors`.
std::vector<std::string> load_secret_keys(const std::vector<std::string>& files,
                                          std::vector<std::string>* errors);

// The signature file's text for `manifestText`: one line per key.
std::string signature_lines(const std::vector<std::string>& secretKeys, const QByteArray& manifestText);

// The public halves of secret keys as load_secret_keys returns them, raw.
std::vector<std::string> public_halves(const std::vector<std::string>& secretKeys);
// The raw public keys of `--trust` files (or hex digits); every file's problem in `errors`.
std::vector<std::string> load_trusted_keys(const std::vector<std::string>& files,
                                           std::vector<std::string>* errors);
// A key as an operator and a launcher's log name it: its first 16 hex digits.
std::string key_id(const std::string& rawPublicKey);

// `publish` and `resign` write one signature line per key, and `resign` briefly twice that: the
// launcher reads at most MAX_SIGNATURE_LINES.
constexpr std::size_t MAX_SIGNING_KEYS = MAX_SIGNATURE_LINES / 2;

// What the release in a folder proves. Whoever can write the folder the server serves can put
// any release there: it is used only when its manifest verifies under a key the operator gave.
struct FolderTrust {
    bool hasList = false;               // a patchlist is there: the folder holds a release
    std::optional<Manifest> manifest;   // set only when it verified
    std::string failure;                // the check that failed, for messages
    std::vector<std::string> signedBy;  // ids of the given keys that have a valid line
};
FolderTrust check_release_folder(const std::string& dir, const std::vector<std::string>& publicKeys);

struct ResignOptions {
    std::string outDir;
    std::vector<std::string> keyFiles;    // one signature each
    std::vector<std::string> trustFiles;  // keys being retired whose release may be signed again
    int expiresDays = DEFAULT_EXPIRY_DAYS;
};

struct CommandLine;
ResignOptions resign_options(const CommandLine& line, std::vector<std::string>* errors);

// A new manifest and signature for the release in OUT_DIR: the same files, the release number
// raised, a new expiry; nothing else is touched. Exit status.
int run_resign(const ResignOptions& options);
