// The operator tool's command line, parsed directly: what runs, what prints help, what is a mistake.
#include <gtest/gtest.h>

#include "changes.h"
#include "cli.h"
#include "progress.h"

namespace {

// One command line and what the parser must make of it. args starts at the command word, without
// the program's name; label goes into the failure message, so that a failing row can be told
// apart.
struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    ParsedCommandLine::Outcome outcome;
    std::vector<std::string> lines;  // each must appear in the output text
};

// Parsing alone is checked, so the folders named here need not exist. A request for help wins even
// beside an unknown option, and a missing required option is found here, before a command runs.
TEST(CommandLine, ParsesRunsHelpAndMistakes) {
    using P = ParsedCommandLine;
    // The order of the last two rows counts: the checks after the loop pick "everything given" by
    // its place from the end, so a new row belongs above it.
    const std::vector<ParseCase> cases = {
        {"help alone", {"--help"}, P::Help, {"usage: patchtool COMMAND", "publish", "verify", "keygen"}},
        {"help word", {"help", "verify"}, P::Help, {"usage: patchtool verify URL_OR_DIR"}},
        {"command help", {"publish", "--help"}, P::Help, {"usage: patchtool publish CLIENT_DIR OUT_DIR"}},
        {"help among other mistakes", {"verify", "--nope", "-h"}, P::Help, {"usage: patchtool verify"}},
        {"no command", {}, P::Mistake, {"a command is missing", "usage: patchtool COMMAND"}},
        {"unknown command", {"pubish"}, P::Mistake, {"unknown command 'pubish' (expected one of: publish"}},
        {"missing flags are named",
         {"publish", "client", "www"},
         P::Mistake,
         {"missing --project ID: a project id (velk, pirune, quorvane)",
          "missing --patch-url URL: the http or https URL OUT_DIR is served at"}},
        {"missing folder",
         {"publish", "client", "--project", "velk", "--patch-url", "http://h/"},
         P::Mistake,
         {"missing OUT_DIR: the release folder a web server serves"}},
        {"unknown option",
         {"verify", "www", "--projet", "velk"},
         P::Mistake,
         {"--projet is not an option of verify (see patchtool verify --help)"}},
        {"an option of another command",
         {"verify", "www", "--dry-run"},
         P::Mistake,
         {"--dry-run is not an option of verify"}},
        {"value missing at the end",
         {"verify", "www", "--key"},
         P::Mistake,
         {"--key needs a value: a public key file written by patchtool keygen"}},
        {"option where the value should be",
         {"verify", "www", "--key", "--threads", "2"},
         P::Mistake,
         {"--key needs a value"}},
        {"given twice",
         {"verify", "www", "--project", "velk", "--project", "pirune"},
         P::Mistake,
         {"--project is given twice"}},
        {"flag with a value", {"verify", "www", "--quiet=yes"}, P::Mistake, {"--quiet takes no value"}},
        {"extra argument", {"verify", "www", "www2"}, P::Mistake, {"unexpected argument 'www2'"}},
        {"keygen takes one name", {"keygen", "a", "b"}, P::Mistake, {"unexpected argument 'b'"}},
        {"everything given",
         {"publish", "client", "www", "--project=velk", "--patch-url", "http://h/", "--previous", "a",
          "--previous", "b", "--dry-run"},
         P::Run,
         {}},
        {"keygen without a name", {"keygen"}, P::Run, {}},
    };
    for (const ParseCase& c : cases) {
        const ParsedCommandLine parsed = parse_command_line(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome) << c.label << "\n" << parsed.text;
        // Each text is searched as a part of the output, so a row can give just the start of a
        // long message. The two rows that expect Run have none and check the outcome alone.
        for (const std::string& line : c.lines)
            EXPECT_NE(parsed.text.find(line), std::string::npos) << c.label << ": no '" << line << "' in\n"
                                                                 << parsed.text;
    }
    // With 18 rows this is index 16, "everything given". Its options come in both spellings:
    // --project=velk in one word, --patch-url with its value in the next.
    const ParsedCommandLine run = parse_command_line(cases[cases.size() - 2].args);
    EXPECT_EQ(run.line.value("--project"), "velk");
    EXPECT_EQ(run.line.values("--previous"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(run.line.has("--dry-run"));
    EXPECT_EQ(run.line.positional, (std::vector<std::string>{"client", "www"}));
}

TEST(CommandLine, NumbersAreWholeAndInRange) {
    // The parser takes -1 as the value of --threads although it starts with a dash; count_option
    // judges the number later. An option name in that place, as in --key --threads, is refused by
    // the parser itself.
    const ParsedCommandLine parsed = parse_command_line({"verify", "www", "--threads", "-1"});
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Run) << parsed.text;
    std::vector<std::string> errors;
    // A refused number comes back as 0, which is also a valid count, so the added error is what
    // tells the two apart.
    EXPECT_EQ(count_option(parsed.line, "--threads", 0, 1024, 0, &errors), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "--threads '-1': expected a whole number of threads (0: every core)");

    for (const char* bad : {"", "1.5", "0x10", " 3", "1025", "99999999999999999999"}) {
        // v starts at 7, which none of the texts mean, so the second check shows that a refused
        // text leaves the output alone.
        std::int64_t v = 7;
        EXPECT_FALSE(parse_count(bad, 0, 1024, &v)) << bad;
        EXPECT_EQ(v, 7);
    }
    std::int64_t v = 0;
    // Leading zeros do not mean octal: 0031 is 31, not 25.
    EXPECT_TRUE(parse_count("0031", 0, 1024, &v));
    EXPECT_EQ(v, 31);
}

}  // namespace

namespace {

// The change summary from the old list and the new scan alone.
TEST(ChangeSummary, ComparesByCrcAndSize) {
    // same.txt and edited.txt keep their size, so the CRC decides. grown.txt is settled by 10
    // against 11, which is why its scan needs no CRC.
    const std::map<std::string, ListedFile> old = {
        {"same.txt", {0x11111111, 10}},  {"edited.txt", {0x22222222, 10}},
        {"grown.txt", {0x33333333, 10}}, {"unsized.txt", {0x44444444, std::nullopt}},
        {"gone.txt", {0x55555555, 3}},
    };
    const std::vector<ScannedFile> scan = {
        {"same.txt", 10, 0x11111111},      {"edited.txt", 10, 0x99999999}, {"grown.txt", 11, std::nullopt},
        {"unsized.txt", 10, std::nullopt}, {"new.txt", 1, std::nullopt},
    };
    // Asked with name and size, before a CRC is at hand: equal sizes leave the question open, a
    // different or unknown one rules it out.
    EXPECT_TRUE(may_be_unchanged(old, "same.txt", 10));
    EXPECT_FALSE(may_be_unchanged(old, "grown.txt", 11));
    EXPECT_FALSE(may_be_unchanged(old, "unsized.txt", 10)) << "an unknown old size cannot vouch for a file";
    const ChangeSummary c = summarize_changes(old, scan, false);
    EXPECT_EQ(c.added, (std::vector<std::string>{"new.txt"}));
    EXPECT_EQ(c.changed, (std::vector<std::string>{"edited.txt", "grown.txt", "unsized.txt"}));
    EXPECT_EQ(c.unchanged, (std::vector<std::string>{"same.txt"}));
    EXPECT_EQ(c.removed, (std::vector<std::string>{"gone.txt"}));
    // The limit of 1 holds for each kind: of three changed files one is named and 2 are counted.
    // Unchanged files are counted in the first line but not listed.
    EXPECT_EQ(format_changes(c, 1),
              "changes: 1 added, 3 changed, 1 unchanged, 1 removed from the list\n"
              "  added     new.txt\n"
              "  changed   edited.txt\n"
              "  changed   ... and 2 more\n"
              "  removed   gone.txt (stays on players' disks)\n");
    EXPECT_EQ(format_changes(summarize_changes({}, scan, true)), "first release: 5 files\n");
}

// The plan a dry run prints and a publish follows: a delta of the replaced release is carried
// while it still leads to the file; otherwise one delta per distinct reference other than the file.
TEST(DeltaPlan, CarriesWhatStillAppliesAndTriesEachReferenceOnce) {
    const std::map<std::string, std::uint32_t> current = {{"edited.txt", 0x99999999},
                                                          {"same.txt", 0x11111111},
                                                          {"grown.txt", 0x77777777},
                                                          {"new.txt", 0x88888888}};
    const std::vector<CarriedDelta> replaced = {
        {"same.txt", 0x01010101, 0x11111111, "same.txt.01010101.zst", 300},     // still leads to it
        {"edited.txt", 0x02020202, 0x22222222, "edited.txt.02020202.zst", {}},  // leads to the old version
        {"gone.txt", 0x03030303, 0x55555555, "gone.txt.03030303.zst", {}},      // no longer listed
    };
    const std::vector<EarlierVersion> earlier = {
        {"www (being replaced)",
         true,
         {{"edited.txt", 0x22222222}, {"same.txt", 0x11111111}, {"grown.txt", 0x33333333}}},
        {"www-1", true, {{"edited.txt", 0x22222222}, {"grown.txt", 0x12345678}, {"same.txt", 0x01010101}}},
        {"client-0", false, {{"new.txt", 0x88888888}, {"same.txt", 0x0a0a0a0a}, {"grown.txt", 0x12345678}}},
    };
    // Four remain to try. edited.txt: 22222222 from www, the same CRC in www-1 being skipped.
    // grown.txt: 33333333 from www and 12345678 from www-1, whose repeat in client-0 is skipped.
    // same.txt: www has the current file and 01010101 is already carried, which leaves 0a0a0a0a
    // from client-0. new.txt: client-0 already has the current file.
    const DeltaPlan plan = plan_deltas(current, replaced, earlier);
    ASSERT_EQ(plan.carried.size(), 1u);
    EXPECT_EQ(delta_index_line(plan.carried[0]), "same.txt\t01010101\t11111111\tsame.txt.01010101.zst\t300");
    EXPECT_EQ(format_delta_plan(plan),
              "deltas to try: 4\n"
              "  delta    edited.txt from www (being replaced) (22222222)\n"
              "  delta    grown.txt from www (being replaced) (33333333)\n"
              "  delta    grown.txt from www-1 (12345678)\n"
              "  delta    same.txt from client-0 (0a0a0a0a)\n"
              "deltas carried from the release being replaced: 1\n"
              "  carried  same.txt from 01010101\n");
}

TEST(Progress, LineGivesBytesFilesRateAndTimeLeft) {
    EXPECT_EQ(progress_line("compressing", 0, 100 << 20, 0, 5, 0.1),
              "compressing   0% 0.0 of 100.0 MiB, 0 of 5 files");
    // 25 MiB in 5 s is 5 MiB/s, and the remaining 75 MiB take 15 s at that rate. At 0.1 s, in the
    // check above, neither figure is given.
    EXPECT_EQ(progress_line("compressing", 25 << 20, 100 << 20, 2, 5, 5.0),
              "compressing  25% 25.0 of 100.0 MiB, 2 of 5 files, 5.0 MiB/s, 15 s left");
    EXPECT_EQ(progress_line("checking", 3 << 20, 0, 2, 5, 0.5), "checking 3.0 MiB, 2 of 5 files")
        << "sizes unknown: no percent";
    // With neither bytes nor files to count, the elapsed time stands in their place.
    EXPECT_EQ(progress_line("deltas", 0, 0, 0, 0, 12.2), "deltas, 12 s");
    EXPECT_EQ(size_text(512), "512 bytes");
    EXPECT_EQ(size_text(3 << 20), "3.0 MiB");
}

}  // namespace
