#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The command line of patchtool as plain data: each command's arguments and options, with what
// each expects, so that a mistake names the argument and what it wants, and `--help` prints the
// same text the checks use.

struct ArgumentRule {
    std::string name;      // "CLIENT_DIR", or an option such as "--project"
    std::string value;     // an option's value as usage shows it ("ID"); empty for a flag
    std::string expected;  // what is expected, for messages: "the folder the release is written to"
    bool required = false;
    bool repeatable = false;
};

struct CommandRule {
    std::string name;
    std::string summary;                   // one line for `patchtool --help`
    std::vector<ArgumentRule> positional;  // in order; the required ones first
    std::vector<ArgumentRule> options;
    std::string details;  // what the command does, after its usage line
};

const std::vector<CommandRule>& COMMANDS();
const CommandRule* find_command(const std::string& name);

struct CommandLine {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;  // a flag has one empty value

    bool has(const std::string& option) const { return options.count(option) > 0; }
    // The option's value, or `fallback` when it is not given.
    std::string value(const std::string& option, const std::string& fallback = {}) const;
    std::vector<std::string> values(const std::string& option) const;
};

struct ParsedCommandLine {
    enum Outcome { Run, Help, Mistake } outcome = Mistake;
    CommandLine line;
    std::string text;  // the usage text (Help) or the mistakes, one per line (Mistake)
};

// `args` are the program's arguments after its name. Pure: no file is looked at.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

std::string general_usage();
std::string command_usage(const CommandRule& command);

// A whole number from `low` to `high`, written in decimal digits only.
bool parse_count(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* value);

// The value of a numeric option of `line`'s command, `fallback` when not given; a value out of
// [low, high] adds a mistake naming the option and what it expects to `errors`.
std::int64_t count_option(const CommandLine& line, const std::string& option, std::int64_t low,
                          std::int64_t high, std::int64_t fallback, std::vector<std::string>* errors);

// "velk, pirune, quorvane": the ids a --project takes.
std::string project_ids();

// A URL that file names are appended to (--patch-url, --base-url): an absolute http or https URL
// ending in "/". Empty when `url` is one, else the mistake naming `what`.
std::string base_url_mistake(const std::string& what, const std::string& url);
