// patchtool: the operator's side of the patch server. Makes, signs and checks releases.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/projects.h"
#include "publish.h"
#include "signing.h"
#include "verify.h"

namespace {

const char* const USAGE =
    "usage:\n"
    "  patchtool publish CLIENT_DIR OUT_DIR --project ID --patch-url URL\n"
    "                    [--version N --launcher FILE --script FILE] [--base-url URL] [--key KEYFILE]\n"
    "                    [--threads N] [--previous DIR]...\n"
    "      Writes OUT_DIR/patchlist and every client file in its travelling form (.exe, .dll, .bat\n"
    "      and pack files as .bz). PatchUrl is --patch-url, the URL OUT_DIR is served at. With\n"
    "      --launcher and --script, both go to OUT_DIR/self-update/ as .bz; --base-url (default\n"
    "      --patch-url) is where OUT_DIR is served for those. With --key, writes the signed\n"
    "      manifest patchlist.manifest and patchlist.manifest.sig (docs/manifest.md); without it,\n"
    "      a self-update needs https URLs. OUT_DIR is\n"
    "      replaced in one step. Each --previous (an earlier client folder or published release)\n"
    "      adds deltas/ from its files to the changed ones, where a delta is under half the file.\n"
    "  patchtool keygen [NAME]\n"
    "      Writes NAME.key (secret, keep it off the server) and NAME.pub; NAME defaults to 'update'.\n"
    "      The public key is the value of the build's <PROJECT>_UPDATE_KEY cache variable.\n"
    "  patchtool verify URL_OR_DIR [--project ID] [--key PUBFILE_OR_HEX] [--ca FILE] [--threads N]\n"
    "                  [--previous DIR]...\n"
    "      Checks that a release is complete: every listed file present, unpacking to its\n"
    "      fingerprint; the self-update files when Version is above this build's; with --key, the\n"
    "      signed manifest and every file's SHA-256 and size. The deltas'\n"
    "      index must match the list; a delta whose reference is among --previous is applied.\n";

int usage() {
    std::fputs(USAGE, stderr);
    return 2;
}

// Splits arguments into positional ones and --name value options.
bool parse(const std::vector<std::string>& args, std::vector<std::string>* positional,
           std::map<std::string, std::string>* options, const std::vector<std::string>& known) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            positional->push_back(a);
            continue;
        }
        bool ok = false;
        for (const auto& k : known) ok = ok || k == a;
        if (!ok || i + 1 >= args.size()) {
            std::fprintf(stderr, "patchtool: %s %s\n", a.c_str(),
                         ok ? "needs a value" : "is not an option here");
            return false;
        }
        (*options)[a] = args[++i];
    }
    return true;
}

// Takes every `--name value` pair of a repeatable option out of `args`.
std::vector<std::string> take_repeated(std::vector<std::string>* args, const std::string& name) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < args->size();) {
        if ((*args)[i] == name) {
            values.push_back((*args)[i + 1]);
            args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        } else {
            ++i;
        }
    }
    return values;
}

bool to_number(const std::string& text, int* value) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 1000000000) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    const std::vector<std::string> previous = take_repeated(&args, "--previous");
    std::vector<std::string> positional;
    std::map<std::string, std::string> opt;
    auto get = [&opt](const char* name) { return opt.count(name) ? opt[name] : std::string(); };
    int threads = 0;

    if (command == "publish") {
        if (!parse(args, &positional, &opt,
                   {"--project", "--patch-url", "--version", "--launcher", "--script", "--base-url", "--key",
                    "--threads"}) ||
            positional.size() != 2 || get("--project").empty() || get("--patch-url").empty())
            return usage();
        PublishOptions o;
        o.clientDir = positional[0];
        o.outDir = positional[1];
        o.projectId = get("--project");
        o.patchUrl = get("--patch-url");
        o.baseUrl = get("--base-url");
        o.launcher = get("--launcher");
        o.script = get("--script");
        o.keyFile = get("--key");
        if (opt.count("--version")) {
            int v = 0;
            if (!to_number(opt["--version"], &v)) return usage();
            o.version = v;
        }
        if (opt.count("--threads") && !to_number(opt["--threads"], &threads)) return usage();
        o.threads = static_cast<unsigned>(threads);
        o.previous = previous;
        return run_publish(o);
    }
    if (command == "keygen") {
        if (!parse(args, &positional, &opt, {}) || positional.size() > 1) return usage();
        if (!sodium_ready()) {
            std::fprintf(stderr, "patchtool: libsodium initialisation failed\n");
            return 1;
        }
        const std::string name = positional.empty() ? "update" : positional[0];
        const KeyPair keys = generate_key_pair();
        std::string error;
        if (!write_key_pair(name, keys, &error)) {
            std::fprintf(stderr, "patchtool: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %s.key (secret) and %s.pub\npublic key: %s\n", name.c_str(), name.c_str(),
                    keys.publicHex.c_str());
        return 0;
    }
    if (command == "verify") {
        if (!parse(args, &positional, &opt, {"--project", "--key", "--ca", "--threads"}) ||
            positional.size() != 1)
            return usage();
        if (opt.count("--threads") && !to_number(opt["--threads"], &threads)) return usage();
        VerifyOptions o;
        o.target = positional[0];
        o.publicKey = get("--key");
        o.caFile = get("--ca");
        o.projectId = opt.count("--project") ? opt["--project"] : std::string(DEFAULT_PROJECT);
        o.threads = static_cast<unsigned>(threads);
        o.previous = previous;
        return run_verify(o);
    }
    return usage();
}
