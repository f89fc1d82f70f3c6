/*
 * Checks which files a patch run queues for download and what it reports on the way, with no real
 * disk involved. Each case passes a list of name and fingerprint pairs, a set of rules and a
 * bundle of callbacks to build_download_queue. The callbacks answer from a map in memory and write
 * down what they are told, so those records are compared after the call. Normal and repair runs
 * share one test body and differ in their tables. Further tests cover refused names, unreadable
 * files and the helpers for extensions and URL paths.
 */
#include "patcher/release/queue.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QSet>

// Readable failure messages for Qt strings.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

using Entries = QVector<QPair<QString, QString>>;
// Marks a file that exists but cannot be read: exists() still says true, while fingerprint() turns
// this value into nullopt.
const QString UNREADABLE = "<unreadable>";

// A client folder in memory: name -> fingerprint, or UNREADABLE.
struct FakeClient {
    QMap<QString, QString> files;
    // The four lists below grow in call order, so comparing them pins the order of the callbacks
    // as well as their arguments.
    QStringList fingerprinted;
    QStringList updateLines;
    QStringList unreadableNames;
    QStringList refusedNames;

    // The lambdas capture this, so the FakeClient must stay alive and in place for as long as the
    // returned probe is used.
    QueueProbe probe() {
        QueueProbe p;
        p.exists = [this](const QString& n) { return files.contains(n); };
        p.fingerprint = [this](const QString& n) -> std::optional<QString> {
            // Noted before the unreadable check, so that a failed read counts as an attempt too.
            fingerprinted << n;
            if (files.value(n) == UNREADABLE) return std::nullopt;
            // QMap::value gives an empty string for a name not in the map; a missing file is told
            // apart only by exists().
            return files.value(n);
        };
        p.needsUpdate = [this](const QString& n, const QString& server, const QString& local) {
            updateLines << n + "|" + server + "|" + local;
        };
        p.unreadable = [this](const QString& n) { unreadableNames << n; };
        // The verdict is dropped: these tests pin which names are refused, not the reason given.
        p.refused = [this](const QString& n, NameVerdict) { refusedNames << n; };
        return p;
    }
};

QueueRules velk(bool repair) {
    // Filled by position, so the order must match the fields of QueueRules. "Assente" and
    // "Illeggibile" come back as the local value in the update lines, for a missing and an
    // unreadable file. "patch.log" is refused as a list entry in a test below.
    return QueueRules{".kpk",       ".kix", repair, "Assente", launcher_files("patch.log", "velk.lock"),
                      "Illeggibile"};
}

struct QueueCase {
    const char* label;
    bool repair;
    Entries entries;
    QMap<QString, QString> files;
    // Exact order expected. Packs, .exe, .dll and .bat files appear with .bz appended, other names
    // as listed.
    QStringList queue;
    QStringList updateLines;  // name|server|local
};

// Lets googletest name a failing case by its label instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const QueueCase& c) {
    return os << c.label;
}

class DownloadQueue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(DownloadQueue, QueueAndLogLines) {
    const QueueCase& c = GetParam();
    FakeClient client;
    client.files = c.files;
    // This call fills client.updateLines, so it has to come before the check below. EXPECT rather
    // than ASSERT lets a wrong queue and wrong log lines both show in one run.
    EXPECT_EQ(build_download_queue(c.entries, velk(c.repair), client.probe()), c.queue);
    EXPECT_EQ(client.updateLines, c.updateLines);
}

// Outside repair the index speaks for its pack: a changed or missing x.kix queues x.kpk.bz and
// then x.kix, but logs one line, for the index. A .kpk entry by itself adds nothing. Extensions
// match by exact case, so x.KIX is an ordinary file and pulls no pack. In the last case nine of
// the ten names are refused, and only ok.txt reaches the queue and the log.
INSTANTIATE_TEST_SUITE_P(
    Normal, DownloadQueue,
    ::testing::Values(QueueCase{"up to date",
                                false,
                                {{"a.txt", "11111111"}, {"b.exe", "22222222\r"}},
                                {{"a.txt", "11111111"}, {"b.exe", "22222222"}},
                                {},
                                {}},
                      QueueCase{"changed index pulls its pack first, pack entry never looked at",
                                false,
                                {{"x.kpk", "aaaaaaaa"}, {"x.kix", "bbbbbbbb"}},
                                {{"x.kix", "00000000"}},
                                {"x.kpk.bz", "x.kix"},
                                {"x.kix|bbbbbbbb|00000000"}},
                      QueueCase{"missing index logged as Assente",
                                false,
                                {{"data/x.kix", "bbbbbbbb"}},
                                {},
                                {"data/x.kpk.bz", "data/x.kix"},
                                {"data/x.kix|bbbbbbbb|Assente"}},
                      QueueCase{"changed exe compressed, txt as is",
                                false,
                                {{"y.exe", "12345678"}, {"y.txt", "12345678"}},
                                {{"y.exe", "87654321"}, {"y.txt", "87654321"}},
                                {"y.exe.bz", "y.txt"},
                                {"y.exe|12345678|87654321", "y.txt|12345678|87654321"}},
                      QueueCase{"dll and bat compressed",
                                false,
                                {{"lib/z.dll", "1"}, {"run.bat", "2"}},
                                {},
                                {"lib/z.dll.bz", "run.bat.bz"},
                                {"lib/z.dll|1|Assente", "run.bat|2|Assente"}},
                      QueueCase{"upper-case server fingerprint never matches",
                                false,
                                {{"a.txt", "ABCDEF01"}},
                                {{"a.txt", "abcdef01"}},
                                {"a.txt"},
                                {"a.txt|ABCDEF01|abcdef01"}},
                      QueueCase{"index extension in capitals is queued alone",
                                false,
                                {{"x.KIX", "1"}},
                                {},
                                {"x.KIX"},
                                {"x.KIX|1|Assente"}},
                      QueueCase{"extension case matters for compressed types",
                                false,
                                {{"Y.EXE", "1"}},
                                {},
                                {"Y.EXE"},
                                {"Y.EXE|1|Assente"}},
                      QueueCase{"server value trimmed and cleaned of cr",
                                false,
                                {{"a.txt", "  11111111 \r"}},
                                {{"a.txt", "11111111"}},
                                {},
                                {}},
                      QueueCase{"list order kept",
                                false,
                                {{"c.txt", "1"}, {"a.kix", "2"}, {"b.exe", "3"}},
                                {},
                                {"c.txt", "a.kpk.bz", "a.kix", "b.exe.bz"},
                                {"c.txt|1|Assente", "a.kix|2|Assente", "b.exe|3|Assente"}},
                      QueueCase{"leading dots do not make an extension",
                                false,
                                {{".exe", "1"}, {"dir/.kix", "2"}, {"..x.exe", "3"}},
                                {},
                                {".exe", "dir/.kix", "..x.exe.bz"},
                                {".exe|1|Assente", "dir/.kix|2|Assente", "..x.exe|3|Assente"}},
                      QueueCase{"dot in folder name is not an extension",
                                false,
                                {{"pack.exe/readme", "1"}, {"d.kix/file", "2"}},
                                {},
                                {"pack.exe/readme", "d.kix/file"},
                                {"pack.exe/readme|1|Assente", "d.kix/file|2|Assente"}},
                      QueueCase{"unsafe names skipped like up-to-date files",
                                false,
                                {{"/etc/passwd", "1"},
                                 {"\\\\server\\share\\a.txt", "1"},
                                 {"C:\\Windows\\a.dll", "1"},
                                 {"c:evil.txt", "1"},
                                 {"../up.txt", "1"},
                                 {"a/../../up.txt", "1"},
                                 {"a\\..\\..\\up.exe", "1"},
                                 {"a/.. /b.txt", "1"},
                                 {"", "1"},
                                 {"ok.txt", "1"}},
                                {},
                                {"ok.txt"},
                                {"ok.txt|1|Assente"}}));

// In repair each entry is judged by its own fingerprint. A changed x.kix queues x.kix alone, where
// a normal run would put x.kpk.bz before it. With everything missing, x.kpk.bz still appears once,
// from its own entry.
INSTANTIATE_TEST_SUITE_P(Repair, DownloadQueue,
                         ::testing::Values(QueueCase{"changed pack compressed",
                                                     true,
                                                     {{"x.kpk", "aaaaaaaa"}, {"x.kix", "bbbbbbbb"}},
                                                     {{"x.kpk", "00000000"}, {"x.kix", "bbbbbbbb"}},
                                                     {"x.kpk.bz"},
                                                     {"x.kpk|aaaaaaaa|00000000"}},
                                           QueueCase{"changed index alone",
                                                     true,
                                                     {{"x.kpk", "aaaaaaaa"}, {"x.kix", "bbbbbbbb"}},
                                                     {{"x.kpk", "aaaaaaaa"}, {"x.kix", "00000000"}},
                                                     {"x.kix"},
                                                     {"x.kix|bbbbbbbb|00000000"}},
                                           QueueCase{
                                               "everything missing",
                                               true,
                                               {{"x.kpk", "1"}, {"x.kix", "2"}, {"y.exe", "3"}},
                                               {},
                                               {"x.kpk.bz", "x.kix", "y.exe.bz"},
                                               {"x.kpk|1|Assente", "x.kix|2|Assente", "y.exe|3|Assente"}}));

TEST(DownloadQueueProbe, PackFilesAndRefusedNamesAreNeverFingerprinted) {
    FakeClient client;
    client.files = {{"x.kpk", "1"}, {"x.kix", "2"}, {"../x.txt", "3"}, {"patch.log", "4"}};
    // The refused entries are chosen to show up if the name check came too late: patch.log differs
    // from its listed value and would be queued, and con.kix is missing and would bring con.kpk.bz
    // with it.
    const QStringList queue = build_download_queue(
        {{"x.kpk", "1"}, {"x.kix", "9"}, {"../x.txt", "3"}, {"patch.log", "5"}, {"con.kix", "6"}},
        velk(false), client.probe());
    // x.kpk matches the list and is queued all the same, because its index changed; its own
    // fingerprint is never asked for.
    EXPECT_EQ(client.fingerprinted, QStringList{"x.kix"});
    EXPECT_EQ(queue, (QStringList{"x.kpk.bz", "x.kix"}));  // a refused index pulls no pack either
    EXPECT_EQ(client.refusedNames, (QStringList{"../x.txt", "patch.log", "con.kix"}));
    EXPECT_EQ(client.updateLines, QStringList{"x.kix|9|2"});
}

// A fingerprint of nullopt takes its own path: the name goes to unreadable(), and the file is then
// queued and logged like a changed one, with .bz where its type calls for it.
TEST(DownloadQueueProbe, UnreadableFileIsReportedAndTreatedAsChanged) {
    FakeClient client;
    client.files = {{"locked.exe", UNREADABLE}, {"empty.txt", UNREADABLE}};
    // Even an empty server value must not match the empty local value of an unreadable file.
    const QStringList queue =
        build_download_queue({{"locked.exe", "12345678"}, {"empty.txt", ""}}, velk(false), client.probe());
    EXPECT_EQ(queue, (QStringList{"locked.exe.bz", "empty.txt"}));
    EXPECT_EQ(client.unreadableNames, (QStringList{"locked.exe", "empty.txt"}));
    // The local value says why the file is fetched again.
    EXPECT_EQ(client.updateLines, (QStringList{"locked.exe|12345678|Illeggibile", "empty.txt||Illeggibile"}));
}

struct TextCase {
    QString input;
    QString expected;
};

// The extension runs from the last dot of the last path part, dot included and case kept, and
// counts only if something other than dots stands before it. So "..a.exe" gives ".exe", but
// "..exe" gives nothing. Both slash directions end a folder name, and a trailing dot yields ".".
TEST(QueueHelpers, FileExtension) {
    const std::vector<TextCase> cases = {
        {"a.txt", ".txt"},
        {"a.tar.gz", ".gz"},
        {".exe", ""},
        {"..exe", ""},
        {"..a.exe", ".exe"},
        {"dir.d/file", ""},
        {"dir.d\\file", ""},
        {"dir/x.KIX", ".KIX"},
        {"noext", ""},
        {"trailing.", "."},
        {"", ""},
        {"a/.hidden.kix", ".kix"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.input), c.expected) << c.input.toStdString();
}

// Everything but slashes and unreserved characters becomes percent-encoded UTF-8 bytes: "à" turns
// into %C3%A0. A percent sign is encoded too, as %25, so a path must pass through once only; a
// second pass would turn %20 into %2520.
TEST(QueueHelpers, UrlEncodeKeepsSlashes) {
    const std::vector<TextCase> cases = {
        {"dir/a.txt", "dir/a.txt"},
        {"my file.txt", "my%20file.txt"},
        {QString::fromUtf8("città/è.kix"), "citt%C3%A0/%C3%A8.kix"},
        {"a#b?c%d.txt", "a%23b%3Fc%25d.txt"},
        {"x-y_z~.exe.bz", "x-y_z~.exe.bz"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode_path(c.input), c.expected) << c.input.toStdString();
}

}  // namespace
