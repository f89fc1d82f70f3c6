#pragma once
#include <optional>
#include <string>
#include <vector>

struct PublishOptions {
    std::string clientDir;
    std::string outDir;
    std::string projectId;
    std::string patchUrl;  // PatchUrl: where the client files of OUT_DIR are served
    std::string baseUrl;   // where OUT_DIR/self-update/ is served; defaults to patchUrl
    std::optional<int> version;
    std::string launcher;
    std::string script;
    std::string keyFile;
    unsigned threads = 0;  // 0: every core
    // Earlier client folders or published releases to make deltas from.
    std::vector<std::string> previous;
};

// Writes a complete release into OUT_DIR, replacing the previous one in one step. Exit status.
int run_publish(const PublishOptions& options);

// Beside the patch list: the signed manifest and its signature (with --key).
inline const char* const MANIFEST_FILE = "patchlist.manifest";
inline const char* const SIGNATURE_FILE = "patchlist.manifest.sig";

// Folder of OUT_DIR that holds the new launcher and its script.
inline const char* const SELF_UPDATE_FOLDER = "self-update/";
