/*
 * Keeps patchtool's commands in one table, and parses, checks and explains command lines from it.
 * COMMANDS builds the table on first use; parse_command_line finds the command there, matches the
 * arguments against its rules and ends in Run, Help or Mistake. The usage functions read the same
 * rules, so synopsis and checks agree. Parsing settles only which arguments are present: the
 * content of numbers and URLs is checked separately, by count_option, parse_count and
 * base_url_mistake, on the text the parser stored.
 */
#include "cli.h"

#include <QUrl>
#include <cstdlib>

#include "config/projects.h"

namespace {

// Each rule is filled by position: name, value, expected, required, repeatable. A trailing "false,
// true" therefore means optional and repeatable, and an empty second field makes the option a
// flag. The synopsis is derived from these rules, but the details are written by hand, so a new
// option or a changed default has to be edited in both places.
std::vector<CommandRule> make_commands() {
    const std::string projects = "a project id (" + project_ids() + ")";
    // These three rules are shared by more than one command, so their wording stays the same in
    // each.
    const ArgumentRule threads{"--threads", "N", "a whole number of threads (0: every core)"};
    const ArgumentRule quiet{"--quiet", "", "", false, false};
    const ArgumentRule trust{"--trust", "PUBFILE_OR_HEX",
                             "a public key file written by patchtool keygen, or its 64 hex digits", false,
                             true};
    return {
        {"publish",
         "make a release of a client folder",
         {{"CLIENT_DIR", "", "the client folder to publish", true},
          {"OUT_DIR", "", "the release folder a web server serves", true}},
         {{"--project", "ID", projects, true},
          {"--patch-url", "URL", "the http or https URL OUT_DIR is served at, ending in /", true},
          {"--version", "N", "the new launcher's build number, a whole number"},
          {"--launcher", "FILE", "the new launcher executable"},
          {"--script", "FILE", "the script that installs the new launcher"},
          {"--base-url", "URL", "the http or https URL OUT_DIR is served at for the self-update"},
          {"--key", "KEYFILE", "a secret key file written by patchtool keygen", false, true},
          trust,
          {"--release", "N", "a release number above the one OUT_DIR holds"},
          {"--expires", "DAYS", "a whole number of days from 1 to 3650"},
          threads,
          {"--previous", "DIR", "an earlier client folder or published release", false, true},
          {"--mirror", "URL", "an http or https URL a copy of OUT_DIR is served at, ending in /", false,
           true},
          {"--force-project", "", ""},
          {"--release-folders", "", ""},
          {"--dry-run", "", ""},
          quiet},
         "Writes OUT_DIR/patchlist and every client file in its travelling form (.exe, .dll, .bat and\n"
         "pack files as .bz). When OUT_DIR already holds a release (signed by a key given, for a\n"
         "signed publish), files whose bytes are unchanged keep their travelling form once it is\n"
         "checked, and the release being replaced is a --previous of its own: deltas from it are\n"
         "made for the changed files. OUT_DIR is replaced in one step.\n"
         "\n"
         "  --patch-url URL   PatchUrl: where OUT_DIR is served, ending in /\n"
         "  --version N --launcher FILE --script FILE\n"
         "                    a self-update: both files go to OUT_DIR/self-update/ as .bz\n"
         "  --base-url URL    where OUT_DIR is served for the self-update (default --patch-url)\n"
         "  --key KEYFILE     sign the release (patchlist.manifest and .sig, docs/manifest.md);\n"
         "                    repeatable: one signature per key, while launchers move to a new key\n"
         "  --trust PUB       a retired key whose signature on OUT_DIR's release is trusted too\n"
         "  --release N       the signed release number (default: one above the one OUT_DIR holds)\n"
         "  --expires DAYS    launchers refuse the signed release DAYS after now (default 30)\n"
         "  --previous DIR    repeatable: deltas from an earlier client folder or release\n"
         "  --threads N       compress on N threads (default: every core)\n"
         "  --mirror URL      repeatable, with --key: a signed record of another place OUT_DIR's\n"
         "                    copy is served at\n"
         "  --force-project   replace a release of another project in OUT_DIR\n"
         "  --release-folders\n"
         "                    each release's files in a folder of their own, OUT_DIR/rN/, that\n"
         "                    later publishes never change (the two before are kept); only the\n"
         "                    list at the top changes (behind a CDN or with mirrors)\n"
         "  --dry-run         print what would change and write nothing\n"
         "  --quiet           print only mistakes and problems\n"},
        {"keygen",
         "make a signing key pair",
         {{"NAME", "", "the key pair's file name without extension"}},
         {},
         "Writes NAME.key (secret, keep it off the server) and NAME.pub; NAME defaults to 'update'.\n"
         "The public key is the value of the build's <PROJECT>_UPDATE_KEY cache variable.\n"},
        {"verify",
         "check that a release is complete",
         {{"URL_OR_DIR", "", "a release folder, or the URL it is served at", true}},
         {{"--project", "ID", projects},
          {"--key", "PUBFILE_OR_HEX", "a public key file written by patchtool keygen, or its 64 hex digits",
           false, true},
          {"--ca", "FILE", "a PEM certificate to trust for https"},
          threads,
          {"--previous", "DIR", "an earlier client folder or published release", false, true},
          {"--quick", "", ""},
          quiet},
         "Checks that every listed file is present and unpacks to its fingerprint; the self-update\n"
         "files when Version is above this build's; with --key, the signed manifest and every file's\n"
         "SHA-256 and size. The deltas' index must match the list; a delta whose reference is among\n"
         "--previous is applied. The project is read from the release (release.json); --project\n"
         "overrides it. --key is repeatable: a signature under any of the keys will do. A signed\n"
         "release that expires within 7 days is a warning; one that has expired is a problem.\n"
         "A mirror's URL (a --mirror of the release) is checked with the files served there.\n"
         "A URL ends in / (the release's folder) or names its patchlist. --quick checks the list,\n"
         "the manifest, its signature, expiry and project, and fetches no client file (for cron).\n"
         "A server that cannot be reached is a failure (exit 1) named as such.\n"},
        {"resign",
         "sign a published release again, with a later expiry",
         {{"OUT_DIR", "", "a signed release folder", true}},
         {{"--key", "KEYFILE", "a secret key file written by patchtool keygen", true, true},
          trust,
          {"--expires", "DAYS", "a whole number of days from 1 to 3650"}},
         "Writes a new patchlist.manifest and patchlist.manifest.sig for the same files: the release\n"
         "number one higher, the expiry DAYS from now (default 30). Nothing else in OUT_DIR changes.\n"
         "Run it from cron well before the expiry; --key is repeatable, one signature per key.\n"
         "The release must verify under one of the keys given first (--trust PUB: a key being\n"
         "retired); anything else in OUT_DIR is refused, never signed.\n"},
    };
}

// The command's synopsis, wrapped under its name.
std::string signature(const CommandRule& c) {
    // Each argument becomes one unit together with its value, so wrapping can't part "--project"
    // from "ID".
    std::vector<std::string> words;
    for (const ArgumentRule& p : c.positional) words.push_back(p.required ? p.name : "[" + p.name + "]");
    for (const ArgumentRule& o : c.options) {
        const std::string text = o.value.empty() ? o.name : o.name + " " + o.value;
        // Brackets mark what is optional and dots what may be repeated: --key is "[--key
        // KEYFILE]..." for publish, where it is optional, and "--key KEYFILE..." for resign, where
        // it is required.
        words.push_back((o.required ? text : "[" + text + "]") + (o.repeatable ? "..." : ""));
    }
    // text collects the whole synopsis, while line mirrors only its last row, to measure when to
    // wrap.
    const std::string head = "patchtool " + c.name;
    std::string text = head, line = head;
    for (const std::string& w : words) {
        // The 1 is the space before the word. The 7 added to the indent is the length of "usage:
        // ", which the callers print in front of the synopsis; for "patchtool publish", 17
        // characters, further rows start after 24 spaces.
        if (line.size() + 1 + w.size() > 96) {
            text += "\n" + std::string(head.size() + 7, ' ');
            line = std::string(head.size() + 7, ' ');
        } else {
            text += " ";
            line += " ";
        }
        text += w;
        line += w;
    }
    return text;
}

// Matches the full name only, so "--thread" does not find "--threads". The pointer refers into the
// command's own options and lives as long as they do.
const ArgumentRule* find_option(const CommandRule& c, const std::string& name) {
    for (const ArgumentRule& o : c.options)
        if (o.name == name) return &o;
    return nullptr;
}

}  // namespace

// The table is built once, at the first call, and is const afterwards. Pointers from find_command
// and find_option into it therefore stay valid while the program runs.
const std::vector<CommandRule>& COMMANDS() {
    static const std::vector<CommandRule> commands = make_commands();
    return commands;
}

const CommandRule* find_command(const std::string& name) {
    for (const CommandRule& c : COMMANDS())
        if (c.name == name) return &c;
    return nullptr;
}

// When an option was repeated, the last value wins; values() returns them all in the order given.
// The fallback stands in for an absent option only: a flag, or "--version=", holds an empty string
// and yields that, so use has() to test for presence.
std::string CommandLine::value(const std::string& option, const std::string& fallback) const {
    const auto it = options.find(option);
    return it == options.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> CommandLine::values(const std::string& option) const {
    const auto it = options.find(option);
    return it == options.end() ? std::vector<std::string>{} : it->second;
}

std::string general_usage() {
    std::string text = "usage: patchtool COMMAND [ARGUMENTS]\n\ncommands:\n";
    for (const CommandRule& c : COMMANDS()) {
        std::string name = "  " + c.name;
        // Pads the name so that the summaries start in one column: "  publish" grows from 9 to 12
        // characters. resize would also cut a longer one, so a command name above 9 characters
        // needs a wider column here to keep a space after it.
        name.resize(12, ' ');
        text += name + c.summary + "\n";
    }
    text +=
        "\n'patchtool COMMAND --help' describes a command. Exit status: 0 done, 1 the work or the\n"
        "release failed, 2 a mistake in the command line (nothing was done).\n";
    return text;
}

std::string command_usage(const CommandRule& c) {
    return "usage: " + signature(c) + "\n\n" + c.details;
}

// Leaves *value untouched on failure, which count_option relies on to return its fallback. Signs,
// spaces and the empty string are refused; leading zeros pass, so "007" is 7.
bool parse_count(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The limit of 18 digits above keeps strtoll from overflowing, as the largest 64-bit signed
    // value has 19 digits; no errno check is needed.
    const std::int64_t v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

std::int64_t count_option(const CommandLine& line, const std::string& option, std::int64_t low,
                          std::int64_t high, std::int64_t fallback, std::vector<std::string>* errors) {
    // The fallback is not checked against the range, so a caller can pass one outside it to
    // recognise an option that was not given.
    if (!line.has(option)) return fallback;
    std::int64_t value = fallback;
    const std::string text = line.value(option);
    if (!parse_count(text, low, high, &value)) {
        // The wording comes from the option's rule: "--expires 0" with a low of 1 gives "--expires
        // '0': expected a whole number of days from 1 to 3650". The fallback is still returned
        // after a mistake, so callers have to look at errors before using the number.
        const CommandRule* command = find_command(line.command);
        const ArgumentRule* rule = command ? find_option(*command, option) : nullptr;
        errors->push_back(option + " '" + text + "': expected " + (rule ? rule->expected : "a whole number"));
    }
    return value;
}

std::string base_url_mistake(const std::string& what, const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // An empty url is refused here, since QUrl holds it invalid; url.back() below needs at least
    // one character. The scheme test also turns away relative paths, and the host test a URL with
    // nothing between the slashes.
    if (!parsed.isValid() || (parsed.scheme() != "http" && parsed.scheme() != "https") ||
        parsed.host().isEmpty())
        return what + " '" + url + "': expected an absolute http or https URL";
    // Without the "/" a file name would run into the last path segment (or the port).
    if (url.back() != '/')
        return what + " '" + url +
               "': expected a URL ending in \"/\" (file names are appended to it): add it, '" + url + "/'";
    return {};
}

std::string project_ids() {
    std::string ids;
    // make_commands puts this list into the text for --project, so a mistake there names the ids
    // that exist.
    for (const Project& p : PROJECTS()) ids += (ids.empty() ? "" : ", ") + p.id.toStdString();
    return ids;
}

// Help and a missing or unknown command return at once; after that, mistakes are collected so that
// one run reports them together. The outcome starts as Mistake, so the early failures only set the
// text.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
    ParsedCommandLine parsed;
    const auto is_help = [](const std::string& a) { return a == "--help" || a == "-h" || a == "help"; };
    if (args.empty()) {
        parsed.text = "patchtool: a command is missing\n" + general_usage();
        return parsed;
    }
    if (is_help(args[0])) {
        // "help publish" prints that command's usage. An unknown name after help gives the general
        // usage and still counts as Help, not as a mistake.
        const CommandRule* c = args.size() > 1 ? find_command(args[1]) : nullptr;
        parsed.outcome = ParsedCommandLine::Help;
        parsed.text = c ? command_usage(*c) : general_usage();
        return parsed;
    }
    const CommandRule* command = find_command(args[0]);
    if (!command) {
        std::string names;
        for (const CommandRule& c : COMMANDS()) names += (names.empty() ? "" : ", ") + c.name;
        parsed.text = "patchtool: unknown command '" + args[0] + "' (expected one of: " + names +
                      "; see patchtool --help)\n";
        return parsed;
    }
    // Help wins over mistakes wherever it stands, even after "--" or in the place of an option's
    // value. The bare word "help" is left out here, because past the first argument it may be a
    // folder or key name.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            parsed.outcome = ParsedCommandLine::Help;
            parsed.text = command_usage(*command);
            return parsed;
        }

    CommandLine& line = parsed.line;
    line.command = command->name;
    std::vector<std::string> mistakes;
    const std::string see = " (see patchtool " + command->name + " --help)";
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string a = args[i];
        // An empty argument and a lone "-" count as positional, as does whatever follows "--".
        // That lets a name begin with a dash: "keygen -- -x" stores "-x".
        if (optionsEnded || a.size() < 2 || a.rfind("-", 0) != 0) {
            line.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // Only the first "=" splits, and only for names starting with "--", so a value may itself
        // contain "=": "--script=a=b" gives "a=b".
        const std::size_t equals = a.find('=');
        if (a.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = a.substr(equals + 1);
            a = a.substr(0, equals);
            inlineValue = true;
        }
        // An unknown option takes no value, because without a rule nobody can tell whether it has
        // one. The word after it is read on its own: "verify DIR --thread 2" also reports '2' as
        // unexpected.
        const ArgumentRule* rule = find_option(*command, a);
        if (!rule) {
            mistakes.push_back(a + " is not an option of " + command->name + see);
            continue;
        }
        if (rule->value.empty()) {
            // The flag is still stored below, but the recorded mistake already rules out Run.
            if (inlineValue) mistakes.push_back(a + " takes no value");
        } else if (!inlineValue) {
            // A following option is not taken as the value: "--key --threads 2" names the mistake.
            if (i + 1 >= args.size() || (args[i + 1].rfind("--", 0) == 0 && args[i + 1].size() > 2)) {
                // The next argument is not consumed, so it is parsed as an option in its turn. A
                // value that begins with two dashes can be given inline, as in "--key=--odd". One
                // with a single dash is accepted: "--threads -5" passes here and is left to
                // parse_count, which refuses the sign.
                mistakes.push_back(a + " needs a value: " + rule->expected);
                continue;
            }
            // Moving i on keeps the loop from reading the value again as a positional argument.
            value = args[++i];
        }
        // This test comes after the value was consumed, so "--threads 2 --threads 4" gives one
        // mistake instead of a second one about a stray 4. The first value is the one kept.
        if (!rule->repeatable && line.has(a)) {
            mistakes.push_back(a + " is given twice; it takes one " +
                               (rule->value.empty() ? std::string("use") : rule->value));
            continue;
        }
        // A flag stores an empty string here, which is what makes has() true for it.
        line.options[a].push_back(value);
    }
    // Runs after the loop because options may come in any order. A required option that lacked its
    // value was not stored above, so it is reported here as well.
    for (const ArgumentRule& o : command->options)
        if (o.required && !line.has(o.name))
            mistakes.push_back("missing " + o.name + " " + o.value + ": " + o.expected);
    // Positionals are matched by place alone: publish with one folder reports OUT_DIR as missing,
    // even if that folder was meant as OUT_DIR. An optional one that is absent, such as keygen's
    // NAME, leaves the list short, so callers have to check its size before indexing.
    for (std::size_t p = 0; p < command->positional.size(); ++p) {
        const ArgumentRule& rule = command->positional[p];
        if (rule.required && p >= line.positional.size())
            mistakes.push_back("missing " + rule.name + ": " + rule.expected);
    }
    // Starts where the rules end, so "publish A B C" names only 'C'.
    for (std::size_t p = command->positional.size(); p < line.positional.size(); ++p)
        mistakes.push_back("unexpected argument '" + line.positional[p] + "'" + see);
    // parsed.line is complete only for Run; with Mistake it may be partly filled and should not be
    // acted on.
    if (mistakes.empty()) {
        parsed.outcome = ParsedCommandLine::Run;
        return parsed;
    }
    // One line per mistake, then the synopsis alone; the long details are kept for --help so that
    // they don't push the mistakes out of view.
    for (const std::string& m : mistakes) parsed.text += "patchtool: " + m + "\n";
    parsed.text += "usage: " + signature(*command) + "\n";
    return parsed;
}
