/*
 * Tests the checks a signed release passes before it is used, and the state file that remembers
 * what was accepted. A fixed manifest is altered in one respect, formatted to text and signed with
 * keys made for the test; verify_release then checks signature, manifest and list together, and
 * judge_release weighs the result against the stored state and a fixed time. Hashes and signatures
 * cover the exact text, so each test formats once its changes are made. The parsers of both
 * formats are also fed damaged text, which the manifest parser must refuse with a reason and the
 * state parser must read as release 0. libsodium has to be initialised before keys are made.
 */
#include "patcher/release/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <vector>

#include "patcher/release/release_state.h"
#include "test_support.h"

namespace {

// A fresh key pair for each object. Both arrays get their full size in the member initialisers,
// because libsodium writes into them through raw pointers and does not resize them.
struct Keys {
    QByteArray publicKey{crypto_sign_PUBLICKEYBYTES, '\0'};
    QByteArray secretKey{crypto_sign_SECRETKEYBYTES, '\0'};
    Keys() {
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }
    // Signs the whole message and returns the form of a signature file: 64 bytes as 128 hex digits
    // and a line feed. Results can be joined to make a file of several signature lines.
    QByteArray sign(const QByteArray& message) const {
        QByteArray sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
        return sig.toHex() + "\n";
    }
};

// Must agree with release_manifest(): Version 31 and the two file names appear there as well, and
// a difference would make even the untouched release fail.
const QByteArray LIST =
    "Version\t31\nNewPatchUrl\thttp://h/n.exe\nNewScriptUrl\thttp://h/n.bat\nPatchUrl\thttp://h/\n"
    "game.exe\t0123abcd\nl\xC3\xA9ggimi.txt\t11111111\n";

// The manifest that the tests start from; the hash and size of `list` are computed here, so the
// two match. The launcher's size 8 is the true length of "launcher", and tests find it as "\t8\n";
// another record ending in 8 would be edited along with it.
Manifest release_manifest(const QByteArray& list = LIST) {
    Manifest m;
    m.project = "velk";
    m.release = 7;
    m.expires = QDateTime(QDate(2027, 3, 31), QTime(23, 59, 58), Qt::UTC);
    m.list = {sha256_of(list), list.size()};
    m.version = 31;
    m.launcher = SignedFile{sha256_of("launcher"), 8};
    m.script = SignedFile{sha256_of("script"), 6};
    m.files.insert("game.exe", {sha256_of("game"), 4});
    m.files.insert(QString::fromUtf8("léggimi.txt"), {sha256_of("readme"), 6});
    return m;
}

}  // namespace

TEST(Manifest, FormatAndParseAgree) {
    const Manifest m = release_manifest();
    QString error;
    const std::optional<Manifest> back = parse_manifest(format_manifest(m), &error);
    ASSERT_TRUE(back) << error.toStdString();
    // Comparing the formatted texts covers every field the format writes; the single checks below
    // also pin the values, which two equal but wrong texts would not.
    EXPECT_EQ(format_manifest(*back), format_manifest(m));
    EXPECT_EQ(back->version, 31);
    EXPECT_EQ(back->project, "velk");
    EXPECT_EQ(back->release, 7);
    EXPECT_EQ(back->expires, m.expires);
    EXPECT_TRUE(format_manifest(m).contains("\nexpires\t2027-03-31T23:59:58Z\n"));
    EXPECT_EQ(back->launcher->size, 8);
    EXPECT_EQ(back->files.value(QString::fromUtf8("léggimi.txt")).sha256, sha256_of("readme"));
    EXPECT_TRUE(back->mirrors.isEmpty());

    // Mirrors keep the operator's order.
    Manifest mirrored = release_manifest();
    mirrored.mirrors = QStringList{"https://cdn.example/velk/", "http://127.0.0.1:8001/"};
    const std::optional<Manifest> withMirrors = parse_manifest(format_manifest(mirrored), &error);
    ASSERT_TRUE(withMirrors) << error.toStdString();
    EXPECT_EQ(withMirrors->mirrors, mirrored.mirrors);
}

// A release as a keyed launcher meets it: only the signed list, manifest and key pass.
TEST(Manifest, TamperedReleasesAreRefused) {
    // sodium_init gives 0 the first time and 1 when the library is already initialised, so both
    // count as success; only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    const Keys keys, other;
    const QByteArray manifest = format_manifest(release_manifest());
    const QByteArray good = keys.sign(manifest);
    QByteArray flipped = good;
    // The replacement is another valid hex digit, so the line keeps its form and only the
    // signature check can refuse it.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // Signs the altered text itself. The signature then holds, and a refusal has to come from
    // comparing the manifest with the list.
    auto signed_ = [&](const QByteArray& text) { return std::pair{text, keys.sign(text)}; };
    Manifest noLine = release_manifest();
    noLine.files.remove("game.exe");
    Manifest otherVersion = release_manifest();
    otherVersion.version = 32;
    // The list keeps its length, 31 becoming 32, so the size in the manifest still fits and only
    // the hash tells the two apart.
    const QByteArray raisedList = QByteArray(LIST).replace("Version\t31", "Version\t32");

    struct Case {
        const char* label;
        QByteArray key, manifest, signature, list;
        bool valid;
    };
    // Apart from the valid rows, each changes one input. The signature file may hold several lines
    // and one valid line is enough, but only the first MAX_SIGNATURE_LINES count: seven foreign
    // lines leave the valid one eighth and accepted, eight push it to ninth and refused. The row
    // with blank lines shows that empty ones give no way round the limit. The "zz" replaces two
    // digits, so the length stays right. Calling signed_ twice for one row is harmless, since the
    // same key and text give the same signature.
    const std::vector<Case> cases = {
        {"as published", keys.publicKey, manifest, good, LIST, true},
        {"signature in upper case, CR LF after it", keys.publicKey, manifest,
         good.trimmed().toUpper() + "\r\n", LIST, true},
        {"signed by another key", other.publicKey, manifest, good, LIST, false},
        {"no signature", keys.publicKey, manifest, "", LIST, false},
        {"one digit of the signature changed", keys.publicKey, manifest, flipped, LIST, false},
        {"junk inside the signature", keys.publicKey, manifest, good.left(64) + "zz" + good.mid(66), LIST,
         false},
        {"key of the wrong size", keys.publicKey.left(31), manifest, good, LIST, false},
        {"list edited after signing", keys.publicKey, manifest, good, LIST + "extra.dll\t00000000\n", false},
        {"list's Version raised after signing", keys.publicKey, manifest, good, raisedList, false},
        {"manifest edited after signing", keys.publicKey, QByteArray(manifest).replace("\t8\n", "\t9\n"),
         good, LIST, false},
        {"release raised after signing", keys.publicKey,
         QByteArray(manifest).replace("release\t7\n", "release\t8\n"), good, LIST, false},
        {"expiry moved after signing", keys.publicKey,
         QByteArray(manifest).replace("2027-03-31", "2037-03-31"), good, LIST, false},
        {"the valid signature on a second line", keys.publicKey, manifest, other.sign(manifest) + good, LIST,
         true},
        {"a junk line before the valid one", keys.publicKey, manifest, "not a signature\r\n" + good, LIST,
         true},
        {"signed list with an entry the manifest lacks", keys.publicKey,
         signed_(format_manifest(noLine)).first, signed_(format_manifest(noLine)).second, LIST, false},
        {"signed version unlike the list's", keys.publicKey, signed_(format_manifest(otherVersion)).first,
         signed_(format_manifest(otherVersion)).second, LIST, false},
        // A padded signature file would keep the launcher checking lines for a minute.
        {"the valid line eighth, after seven others", keys.publicKey, manifest,
         other.sign(manifest).repeated(MAX_SIGNATURE_LINES - 1) + good, LIST, true},
        {"the valid line ninth, after eight others", keys.publicKey, manifest,
         other.sign(manifest).repeated(MAX_SIGNATURE_LINES) + good, LIST, false},
        {"the valid line after a kilobyte of blank lines", keys.publicKey, manifest,
         QByteArray(1024, '\n') + good, LIST, false},
    };
    for (const Case& c : cases) {
        QString error;
        const std::optional<Manifest> m = verify_release(c.key, c.manifest, c.signature, c.list, &error);
        EXPECT_EQ(m.has_value(), c.valid) << c.label << ": " << error.toStdString();
        if (!c.valid) {
            // A refusal must carry a reason, or the caller would have nothing to report.
            EXPECT_FALSE(error.isEmpty()) << c.label;
        }
    }
}

TEST(Manifest, MalformedTextIsRefused) {
    const QByteArray good = format_manifest(release_manifest());
    // Runs from the first file record to the end of the text; the row for a doubled name cuts it
    // at its first line feed.
    const QByteArray fileLine = good.mid(good.indexOf("file\t"));
    // The 5 skips "list" and its tab, which leaves the position of the 64 hex digits of the list's
    // hash.
    const int hash = good.indexOf("list\t") + 5;
    // The value of the hash is unchanged and only its letters differ, so this checks that a hash
    // has a single accepted spelling.
    const QByteArray upperHash = QByteArray(good).replace(hash, 64, good.mid(hash, 64).toUpper());
    // format_manifest writes the launcher without complaint; refusing one without the other is up
    // to the parser.
    Manifest noScript = release_manifest();
    noScript.script.reset();
    // Each row must be refused for its own fault, so the rest stays well formed. The mirror with a
    // query still ends in a slash, and the row for the first format also drops the three records
    // it did not have. A replacement whose pattern is missing would leave a valid text and fail
    // the row.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", ""},
        {"another format", QByteArray(good).replace("patch-manifest\t2", "patch-manifest\t3")},
        {"no final line break", good.left(good.size() - 1)},
        {"CR LF lines", QByteArray(good).replace("\n", "\r\n")},
        {"a record of unknown kind", good + "extra\tvalue\n"},
        {"a file named twice", good + fileLine.left(fileLine.indexOf('\n') + 1)},
        {"a hash in upper case", upperHash},
        {"a size with a sign", QByteArray(good).replace("\t8\n", "\t+8\n")},
        {"a launcher without its script", format_manifest(noScript)},
        {"no version", QByteArray(good).replace("version\t31\n", "")},
        {"no project", QByteArray(good).replace("project\tvelk\n", "")},
        {"an empty project", QByteArray(good).replace("project\tvelk\n", "project\t\n")},
        {"no release", QByteArray(good).replace("release\t7\n", "")},
        {"release 0", QByteArray(good).replace("release\t7\n", "release\t0\n")},
        {"a release with a leading zero", QByteArray(good).replace("release\t7\n", "release\t07\n")},
        {"a second release", QByteArray(good).replace("release\t7\n", "release\t7\nrelease\t8\n")},
        {"no expiry", QByteArray(good).replace("expires\t2027-03-31T23:59:58Z\n", "")},
        {"an expiry without its zone", QByteArray(good).replace("23:59:58Z", "23:59:58")},
        {"an expiry with an offset", QByteArray(good).replace("23:59:58Z", "23:59:58+01:00")},
        {"an expiry on a day that does not exist", QByteArray(good).replace("2027-03-31", "2027-02-30")},
        {"an expiry without seconds", QByteArray(good).replace("23:59:58Z", "23:59Z")},
        {"the first format, which had no release", QByteArray(good)
                                                       .replace("patch-manifest\t2", "patch-manifest\t1")
                                                       .replace("project\tvelk\n", "")
                                                       .replace("release\t7\n", "")
                                                       .replace("expires\t2027-03-31T23:59:58Z\n", "")},
        {"an empty name", good + "file\t" + QByteArray(64, 'a') + "\t1\t\n"},
        {"a mirror without its final /", good + "mirror\thttp://h/velk\n"},
        {"a mirror that is not http", good + "mirror\tftp://h/\n"},
        {"a relative mirror", good + "mirror\t/velk/\n"},
        {"a mirror named twice", good + "mirror\thttp://h/\nmirror\thttp://h/\n"},
        {"a mirror with a query", good + "mirror\thttp://h/?a=/\n"},
        {"too many mirrors",
         [&] {
             QByteArray text = good;
             // The loop includes MAX_MIRRORS, so it adds one mirror too many; the number in each
             // host keeps them distinct, so the refusal cannot be for a duplicate.
             for (int i = 0; i <= MAX_MIRRORS; ++i)
                 text += "mirror\thttp://h" + QByteArray::number(i) + "/\n";
             return text;
         }()},
    };
    for (const auto& [label, text] : cases) {
        QString error;
        EXPECT_FALSE(parse_manifest(text, &error)) << label;
        EXPECT_FALSE(error.isEmpty()) << label;
    }
}

// What a keyed launcher does with a release offered after it has accepted release 7: the
// signature under either of its keys, then the release against its state file, at a fixed time.
TEST(ReleaseState, ManifestsAgainstTheStateFile) {
    ASSERT_GE(sodium_init(), 0);
    // The launcher is given the first two keys; the third signs correctly but is not among them.
    const Keys current, next, unknown;
    // Fixed, so that the results do not depend on the day the test runs. It lies before the expiry
    // of release_manifest(), so cases that leave the expiry alone are not expired.
    const QDateTime now(QDate(2027, 3, 1), QTime(12, 0, 0), Qt::UTC);
    const QByteArray seenText = format_manifest(release_manifest());
    // Release 7 is recorded as accepted with the hash of its manifest, and no release is recorded
    // as complete.
    const QByteArray stateFile = format_release_state({7, sha256_of(seenText), {}});
    // Release 6 was installed completely, then a run died during release 7.
    Manifest six = release_manifest();
    six.release = 6;
    // Release 7 is the highest accepted, while the third value names release 6 by the hash of its
    // manifest as the last one completed. Going back is allowed to exactly that text.
    const QByteArray interrupted =
        format_release_state({7, sha256_of(seenText), sha256_of(format_manifest(six))});

    struct Case {
        const char* label;
        std::function<void(Manifest&)> change;
        const Keys* signer;
        QByteArray stateFile;
        const char* outcome;
    };
    // Makes a change that sets only the release number; `n` is captured by value because the
    // function is called later, in the loop.
    auto release = [](qint64 n) { return [n](Manifest& m) { m.release = n; }; };
    // A higher release that expired `seconds` before now (negative: expires later).
    auto expiredAgo = [now](qint64 seconds) {
        // Release 8 is above the stored 7, so neither "older" nor "altered" can hide the verdict
        // on the expiry. The rows set the limit: 86400 seconds, one day, is still accepted, and
        // 86401 is expired.
        return [now, seconds](Manifest& m) {
            m.release = 8;
            m.expires = now.addSecs(-seconds);
        };
    };
    // The same release number counts as the same release only with the same manifest hash, so even
    // a new expiry under a valid signature is "altered". Release 6 passes after an interrupted run
    // only when its hash equals the recorded one; with a size changed from 4 to 5 it is "older"
    // again. An empty or truncated state file reads as release 0, and release 1 is then accepted.
    const std::vector<Case> cases = {
        {"the same release again", {}, &current, stateFile, "accepted"},
        {"a higher release", release(8), &current, stateFile, "accepted"},
        {"a lower release", release(6), &current, stateFile, "older"},
        {"release 1 after release 7", release(1), &current, stateFile, "older"},
        {"the same release with another manifest", [](Manifest& m) { m.files["game.exe"].size = 5; },
         &current, stateFile, "altered"},
        {"the same release re-signed with a later expiry",
         [now](Manifest& m) { m.expires = now.addDays(30); }, &current, stateFile, "altered"},
        {"a higher release signed by the next key", release(8), &next, stateFile, "accepted"},
        {"a higher release signed by an unknown key", release(8), &unknown, stateFile, "not signed"},
        {"a higher release, expired a day and a second ago", expiredAgo(86401), &current, stateFile,
         "expired"},
        {"a higher release, expired a year ago", expiredAgo(86400 * 365), &current, stateFile, "expired"},
        {"a higher release, expired a day ago (clock skew)", expiredAgo(86400), &current, stateFile,
         "accepted"},
        {"a higher release, expired an hour ago (clock skew)", expiredAgo(3600), &current, stateFile,
         "accepted"},
        {"a higher release of another project",
         [](Manifest& m) {
             m.release = 8;
             m.project = "pirune";
         },
         &current, stateFile, "other project"},
        {"a lower release, no state file", release(1), &current, "", "accepted"},
        {"the last complete release after an interrupted one", release(6), &current, interrupted, "accepted"},
        {"another release 6 after an interrupted one",
         [](Manifest& m) {
             m.release = 6;
             m.files["game.exe"].size = 5;
         },
         &current, interrupted, "older"},
        {"release 5 after an interrupted one", release(5), &current, interrupted, "older"},
        {"release 7 again after an interrupted one", {}, &current, interrupted, "accepted"},
        {"release 6 without a complete one recorded", release(6), &current, stateFile, "older"},
        {"a lower release, damaged state file", release(1), &current, stateFile.left(20), "accepted"},
    };
    for (const Case& c : cases) {
        Manifest m = release_manifest();
        // A row with {} holds an empty function, which would throw if called; its manifest stays
        // as built.
        if (c.change) c.change(m);
        const QByteArray text = format_manifest(m);
        QString why;
        // Starts at -1, which is no valid index, so a verification that fails to set it is
        // noticed. Otherwise it is the position in the key list: 0 for `current`, 1 for `next`.
        int signedBy = -1;
        const std::optional<Manifest> verified = verify_release({current.publicKey, next.publicKey}, text,
                                                                c.signer->sign(text), LIST, &why, &signedBy);
        // Stays as it is when verification fails: a manifest is judged only once its signature and
        // list have passed.
        std::string outcome = "not signed";
        if (verified) {
            EXPECT_EQ(signedBy, c.signer == &next ? 1 : 0) << c.label;
            const ReleaseVerdict verdict = judge_release(*verified, sha256_of(text), "velk",
                                                         parse_release_state(c.stateFile), now, &why);
            // Indexed by the numeric value of the verdict, so the order must follow
            // ReleaseVerdict, and a verdict added there needs its name here.
            const char* names[] = {"accepted", "other project", "older", "altered", "expired"};
            outcome = names[static_cast<int>(verdict)];
        }
        EXPECT_EQ(outcome, c.outcome) << c.label << ": " << why.toStdString();
        if (outcome != "accepted") {
            EXPECT_FALSE(why.isEmpty()) << c.label;
        }
    }
}

TEST(ReleaseState, FileReadsBackAndAnythingElseIsReleaseZero) {
    // The number needs more than 32 bits, so a narrower type anywhere on the way would change it.
    const ReleaseState state{123456789012, sha256_of("manifest"), {}};
    const ReleaseState back = parse_release_state(format_release_state(state));
    EXPECT_EQ(back.release, state.release);
    EXPECT_EQ(back.manifest, state.manifest);
    EXPECT_FALSE(back.complete);
    const ReleaseState withComplete{9, sha256_of("nine"), sha256_of("eight")};
    const QByteArray two = format_release_state(withComplete);
    // One line for the release and one for the last complete one; without a complete release the
    // second is left out.
    EXPECT_EQ(two.count('\n'), 2);
    EXPECT_EQ(parse_release_state(two).complete, withComplete.complete);
    EXPECT_EQ(parse_release_state(two).release, 9);
    const QByteArray good = format_release_state(state);
    // Damage to either line spoils the whole file, so no half-read state is used. The texts
    // include a missing last line feed, repeated lines, other field names, and a hash with "ab"
    // put before it, which makes it two digits too long. Release 0 cannot be mistaken for a real
    // one, since a manifest with release 0 is refused.
    for (const QByteArray& text :
         {QByteArray(), good.left(good.size() - 1), good + "release\t1\n",
          QByteArray(good).replace("release", "version"), QByteArray(good).replace("123456789012", "-5"),
          QByteArray(good).replace("123456789012", "0x10"), QByteArray(good).replace("\t", " "),
          two.left(two.size() - 1), two + "complete\t" + two.mid(two.indexOf("complete\t") + 9),
          QByteArray(two).replace("complete", "finished"),
          QByteArray(two).replace("\ncomplete\t", "\ncomplete\tab"), good + "\n"}) {
        EXPECT_EQ(parse_release_state(text).release, 0) << text.toStdString();
    }

    // What a run writes: a higher release raises the state and keeps the last complete one; an
    // older one accepted as the last complete leaves it as it is.
    const QStringList mirrors{"https://mirror.example/velk/", "http://10.0.0.2:8080/"};
    const ReleaseState raised = state_after_accepting(withComplete, 10, sha256_of("ten"), mirrors);
    EXPECT_EQ(raised.release, 10);
    EXPECT_EQ(raised.manifest, sha256_of("ten"));
    EXPECT_EQ(raised.complete, sha256_of("eight"));
    EXPECT_EQ(raised.mirrors, mirrors);
    // Accepting release 8 while the state holds 9 must not lower it. The text equals `two`
    // exactly, so the mirrors passed in are not stored either.
    EXPECT_EQ(format_release_state(state_after_accepting(withComplete, 8, sha256_of("eight"), mirrors)), two);
    // The same release again brings its mirrors to a state written before they were kept.
    EXPECT_EQ(state_after_accepting(withComplete, 9, sha256_of("nine"), mirrors).mirrors, mirrors);
    // The repeated letter alone fills the limit, so the whole address exceeds it. Only this mirror
    // is dropped; the other is kept and the release still goes up.
    const QString tooLong = "https://mirror.example/" + QString(MAX_STATE_MIRROR_BYTES, 'a') + "/";
    EXPECT_EQ(state_after_accepting(raised, 11, sha256_of("eleven"), {tooLong, mirrors[1]}).mirrors,
              QStringList{mirrors[1]});

    // The mirrors read back in their order, after the other lines; a line the state would not
    // write makes the whole file release 0.
    const QByteArray withMirrors = format_release_state(raised);
    // Four lines: the release, the complete one and two mirrors.
    EXPECT_EQ(withMirrors.count('\n'), 4);
    EXPECT_EQ(parse_release_state(withMirrors).mirrors, mirrors);
    EXPECT_EQ(parse_release_state(withMirrors).complete, raised.complete);
    // The complete line is optional, so mirrors may follow the release line directly.
    ReleaseState noComplete = raised;
    noComplete.complete.reset();
    EXPECT_EQ(parse_release_state(format_release_state(noComplete)).mirrors, mirrors);
    // This address is already in `withMirrors`, so appending it makes a duplicate.
    const QByteArray mirrorLine = "mirror\thttps://mirror.example/velk/\n";
    for (const QByteArray& text :
         {withMirrors + mirrorLine,
          QByteArray(withMirrors).replace("\ncomplete", "\nmirror\thttp://a/\ncomplete"),
          good + "mirror\tftp://mirror.example/\n", good + "mirror\thttps://mirror.example/velk\n",
          good + "mirror\thttps://mirror.example/velk/\tx\n", good + "mirror\t\n",
          good + "mirror\t" + tooLong.toUtf8() + "\n", good + "mirror\thttps://mirror.example/a b/\n"}) {
        EXPECT_EQ(parse_release_state(text).release, 0) << text.toStdString();
    }
    QByteArray many = good;
    for (int i = 0; i <= MAX_MIRRORS; ++i)
        many += "mirror\thttps://m" + QByteArray::number(i) + ".example/\n";
    // One mirror past the limit voids the file; cutting off the last line leaves exactly
    // MAX_MIRRORS, which is accepted.
    EXPECT_EQ(parse_release_state(many).release, 0);
    EXPECT_EQ(parse_release_state(many.left(many.lastIndexOf("mirror\t"))).mirrors.size(), MAX_MIRRORS);
    EXPECT_EQ(state_after_completing(raised, sha256_of("ten")).complete, sha256_of("ten"));

    ScratchDir dir;
    QString error;
    ASSERT_TRUE(write_release_state("velk.release", state, &error)) << error.toStdString();
    EXPECT_EQ(read_release_state("velk.release").release, state.release);
    // A state close to the largest that can be written must also be readable. With a one-digit
    // number each address is 19 characters, then MAX_STATE_MIRROR_BYTES - 40 letters and a slash:
    // 20 below the limit, so none is dropped for its length.
    ReleaseState longest = raised;
    longest.mirrors.clear();
    for (int i = 0; i < MAX_MIRRORS; ++i)
        longest.mirrors << QString("https://m%1.example/").arg(i) +
                               QString(MAX_STATE_MIRROR_BYTES - 40, 'a') + "/";
    ASSERT_TRUE(write_release_state("longest.release", longest, &error)) << error.toStdString();
    EXPECT_EQ(read_release_state("longest.release").mirrors, longest.mirrors);
    // Removed so that the listing below can demand velk.release alone, which also shows that
    // writing leaves no temporary file.
    QFile::remove("longest.release");
    // A file that does not exist reads as release 0, the same as a damaged one.
    EXPECT_EQ(read_release_state("missing.release").release, 0);
    EXPECT_EQ(QDir(".").entryList(QDir::Files | QDir::Hidden), QStringList{"velk.release"});

    // Not the launcher's own file: a folder, or a link to a file elsewhere, is never written.
    write_file("elsewhere.txt", "the player's file\n");
    // The link has the name of a state file but leads elsewhere; writing through it would
    // overwrite its target, so the target's content is compared afterwards.
    ASSERT_TRUE(QFile::link("elsewhere.txt", "pirune.release"));
    EXPECT_FALSE(write_release_state("pirune.release", state, &error));
    EXPECT_TRUE(error.contains("pirune.release")) << error.toStdString();
    EXPECT_EQ(read_file("elsewhere.txt"), "the player's file\n");
    // The folder must still be there after the refusal, neither removed nor replaced by a file.
    ASSERT_TRUE(QDir().mkdir("quorvane.release"));
    EXPECT_FALSE(write_release_state("quorvane.release", state, &error));
    EXPECT_TRUE(QFileInfo("quorvane.release").isDir());
}
