#pragma once
#include <optional>
#include <string>
#include <vector>

#include "signed_release.h"

struct PublishOptions {
    std::string clientDir;
    std::string outDir;
    std::string projectId;
    std::string patchUrl;  // PatchUrl: where the client files of OUT_DIR are served
    std::string baseUrl;   // where OUT_DIR/self-update/ is served; defaults to patchUrl
    std::optional<int> version;
    std::string launcher;
    std::string script;
    std::vector<std::string> keyFiles;      // one signature each
    std::vector<std::string> trustFiles;    // keys being retired whose OUT_DIR release is trusted
    std::optional<qint64> release;          // the signed release number; default one above OUT_DIR's
    int expiresDays = DEFAULT_EXPIRY_DAYS;  // the signed release is good for this many days
    unsigned threads = 0;                   // 0: every core
    // Earlier client folders or published releases to make deltas from.
    std::vector<std::string> previous;
    std::vector<std::string> mirrors;  // signed mirror records
    bool forceProject = false;         // replace a release of another project in OUT_DIR
    bool releaseFolders = false;       // client files in OUT_DIR/rN/, never changed once served
    bool dryRun = false;               // print what would change, write nothing
    bool quiet = false;                // print only mistakes and problems
};

struct CommandLine;
// The options of a parsed `publish` command line; a value that is not what its option expects
// adds a mistake naming it to `errors`.
PublishOptions publish_options(const CommandLine& line, std::vector<std::string>* errors);
// Every mistake in the options, found before any work: arguments, folders, files, the key.
std::vector<std::string> check_publish(const PublishOptions& options);

// Writes a complete release into OUT_DIR, replacing the previous one in one step. Exit status.
int run_publish(const PublishOptions& options);

// Beside the patch list: the signed manifest and its signature (with --key).
inline const char* const MANIFEST_FILE = "patchlist.manifest";
inline const char* const SIGNATURE_FILE = "patchlist.manifest.sig";

// Beside the patch list: what the release is, for patchtool itself (launchers never read it):
// {"project": ID, "version": N, "sizes": {NAME: bytes, ...}}.
inline const char* const RELEASE_FILE = "release.json";

// The folder of OUT_DIR a release published with --release-folders keeps its files in ("r7"): the
// last segment of its PatchUrl when that is "r" and a number; empty otherwise.
std::string release_subfolder(const QString& patchUrl);

// Folder of OUT_DIR that holds the new launcher and its script.
inline const char* const SELF_UPDATE_FOLDER = "self-update/";
