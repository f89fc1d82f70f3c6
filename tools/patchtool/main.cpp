// patchtool: the operator's side of the patch server. Makes, signs and checks releases.
#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/platform.h"
#include "publish.h"
#include "signed_release.h"
#include "signing.h"
#include "verify.h"

namespace {

// Exit status of a mistake in the command line: nothing was done.
constexpr int USAGE_MISTAKE = 2;

// Prints all the mistakes, not just the first, and returns the exit status so that main can return
// it directly.
int mistakes(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::fprintf(stderr, "patchtool: %s\n", line.c_str());
    return USAGE_MISTAKE;
}

// Writes the pair under the name given, or as "update" without one. Failures here exit with 1,
// which keeps them apart from the 2 of a command line mistake.
int run_keygen(const CommandLine& line) {
    // libsodium has to be initialised before its random numbers are used, so this comes before the
    // key pair is generated.
    if (!sodium_ready()) {
        std::fprintf(stderr, "patchtool: libsodium initialisation failed\n");
        return 1;
    }
    const std::string name = line.positional.empty() ? "update" : line.positional[0];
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const ParsedCommandLine parsed = parse_command_line(platform::command_line_arguments(argc, argv));
    if (parsed.outcome == ParsedCommandLine::Help) {
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == ParsedCommandLine::Mistake) {
        std::fputs(parsed.text.c_str(), stderr);
        return USAGE_MISTAKE;
    }
    const CommandLine& line = parsed.line;
    std::vector<std::string> errors;
    if (line.command == "publish") {
        const PublishOptions o = publish_options(line, &errors);
        // Added to the mistakes found while reading the options, so the operator sees both kinds
        // in one run. Publishing starts only when neither found any.
        for (const std::string& e : check_publish(o)) errors.push_back(e);
        return errors.empty() ? run_publish(o) : mistakes(errors);
    }
    if (line.command == "resign") {
        const ResignOptions o = resign_options(line, &errors);
        return errors.empty() ? run_resign(o) : mistakes(errors);
    }
    if (line.command == "verify") {
        const VerifyOptions o = verify_options(line, &errors);
        return errors.empty() ? run_verify(o) : mistakes(errors);
    }
    // Reached by whatever command is not handled above, without a test of its name. A new command
    // therefore needs its own branch before this line, or it would generate keys.
    return run_keygen(line);
}
