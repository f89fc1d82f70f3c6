#pragma once
#include <string>
#include <vector>

struct VerifyOptions {
    std::string target;  // a release folder, or the URL of a release (its folder or its patch list)
    std::vector<std::string> publicKeys;  // .pub files or hex; when given, the release must be signed by one
    std::string caFile;                   // extra trust anchor for https
    std::string projectId;                // gives the pack and index extensions; empty: the release's own
    unsigned threads = 0;
    std::vector<std::string> previous;  // earlier versions, to apply the deltas to
    bool quiet = false;
    bool quick = false;  // the list, manifest, signature, expiry and project; no client file fetched
};

struct CommandLine;
// The options of a parsed `verify` command line; mistakes naming their option go to `errors`.
VerifyOptions verify_options(const CommandLine& line, std::vector<std::string>* errors);

// Checks that a published release is complete and consistent. Exit status: 0 good, 1 problems.
int run_verify(const VerifyOptions& options);
