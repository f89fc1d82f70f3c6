/*
 * Works out the number, expiry and signatures of a signed release, checks a release folder against
 * a set of public keys, and signs an existing release again. The key loaders gather one message
 * per bad file instead of stopping at the first. run_resign ties the parts together: it loads the
 * keys, has check_release_folder verify the folder, raises the number and expiry on the manifest
 * that check parsed, and swaps the files in a fixed order. Nothing is written until the old
 * release has verified and the new signatures are ready in memory.
 */
#include "signed_release.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "publish.h"
#include "signing.h"

namespace fs = std::filesystem;

bool replaced_release(const std::string& outDir, qint64* release, std::string* error) {
    *release = 0;
    const fs::path path = fs::u8path(outDir) / MANIFEST_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const QByteArray text = QByteArray::fromStdString(buffer.str());
    // The first format is recognised by its header line before parse_manifest is tried, so it
    // counts as success with `*release` still 0 and the next number becomes 1.
    if (text.startsWith("patch-manifest\t1\n")) return true;
    QString why;
    const std::optional<Manifest> manifest = parse_manifest(text, &why);
    if (!manifest) {
        *error = path.u8string() + " cannot be read (" + why.toStdString() +
                 "): give the new release's number with --release";
        return false;
    }
    *release = manifest->release;
    return true;
}

bool next_release(const std::string& outDir, std::optional<qint64> asked, qint64* release,
                  std::string* error) {
    qint64 replaced = 0;
    // When the manifest is unreadable, `replaced` stays 0, so an asked number is then compared
    // with 0 only: 5 is accepted, 0 is refused.
    if (!replaced_release(outDir, &replaced, error)) {
        if (!asked) return false;
        error->clear();  // the operator gave the number
    }
    // Tested before the addition below: 999999999999999 still passes and yields MAX_RELEASE
    // itself, while MAX_RELEASE would yield a number above the limit.
    if (!asked && replaced >= MAX_RELEASE) {
        *error = "the release in " + outDir + " is " + std::to_string(replaced) +
                 "; release numbers stop at " + std::to_string(MAX_RELEASE) +
                 " (launchers read no more digits), so none can follow it";
        return false;
    }
    if (asked && *asked <= replaced) {
        *error = "--release " + std::to_string(*asked) + ": the release in " + outDir + " is " +
                 std::to_string(replaced) + "; launchers that have it refuse a lower or an equal one";
        return false;
    }
    *release = asked ? *asked : replaced + 1;
    return true;
}

QDateTime expiry_after_days(int days) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Rebuilding the time from whole seconds drops the milliseconds, and keeping it in UTC makes
    // each added day exactly 24 hours, with no daylight saving shift.
    return QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC).addDays(days);
}

// Keys that load are returned even when others fail, so the result can be shorter than `files`;
// the caller has to look at `errors` before using it.
std::vector<std::string> load_secret_keys(const std::vector<std::string>& files,
                                          std::vector<std::string>* errors) {
    std::vector<std::string> keys;
    if (!sodium_ready()) {
        errors->push_back("libsodium initialisation failed");
        return keys;
    }
    for (const std::string& file : files) {
        std::string key, error;
        if (load_secret_key(file, &key, &error))
            keys.push_back(key);
        else
            errors->push_back("--key " + file + ": " + error);
    }
    return keys;
}

std::string signature_lines(const std::vector<std::string>& secretKeys, const QByteArray& manifestText) {
    std::string lines;
    // Every line ends in a newline, the last one too, so two sets of signatures can be joined by
    // plain concatenation, as run_resign does.
    for (const std::string& key : secretKeys) lines += sign_hex(key, manifestText.toStdString()) + "\n";
    return lines;
}

// Expects whole secret keys: one of 64 bytes is cut at 32, which leaves the 32 bytes of the public
// key.
std::vector<std::string> public_halves(const std::vector<std::string>& secretKeys) {
    std::vector<std::string> keys;
    // libsodium's secret key is the seed followed by the public key.
    for (const std::string& secret : secretKeys) keys.push_back(secret.substr(secret.size() / 2));
    return keys;
}

std::vector<std::string> load_trusted_keys(const std::vector<std::string>& files,
                                           std::vector<std::string>* errors) {
    std::vector<std::string> keys;
    for (const std::string& file : files) {
        std::string key, error;
        if (load_public_key(file, &key, &error))
            keys.push_back(key);
        else
            errors->push_back("--trust " + file + ": " + error);
    }
    return keys;
}

// Sixteen hex digits cover only the first 8 bytes, so an id is for messages; verification takes
// the whole key.
std::string key_id(const std::string& rawPublicKey) {
    return QByteArray::fromStdString(rawPublicKey).toHex().left(16).toStdString();
}

namespace {

// `ok` tells a missing file from an empty one: a failed open leaves `in` failed, while copying
// nothing from an empty file sets the fail bit of `buffer` only, giving true and an empty string.
std::string read_all(const fs::path& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *ok = static_cast<bool>(in);
    return buffer.str();
}

// Replaces one file of the release in one step, readable by the web server as before.
bool replace_file(const fs::path& path, const std::string& bytes, std::string* error) {
    // The temporary file sits beside its target so that the rename stays within one file system.
    const fs::path temporary = fs::u8path(path.u8string() + ".resign");
    {
        // The inner block closes the stream before the rename, which Windows can refuse for an
        // open file.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Flushing here brings out a write error, such as a full disk, that the destructor would
        // swallow; the target is still untouched at this point.
        if (!out.flush()) {
            *error = "cannot write " + temporary.u8string();
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        *error = "cannot replace " + path.u8string();
        return false;
    }
    return true;
}

}  // namespace

FolderTrust check_release_folder(const std::string& dir, const std::vector<std::string>& publicKeys) {
    FolderTrust trust;
    const fs::path path = fs::u8path(dir);
    bool listRead = false, manifestRead = false, sigRead = false;
    const QByteArray list = QByteArray::fromStdString(read_all(path / "patchlist", &listRead));
    // Set before the early returns, so a caller can tell a folder without a release from one whose
    // release is unsigned or fails to verify.
    trust.hasList = listRead;
    const QByteArray text = QByteArray::fromStdString(read_all(path / MANIFEST_FILE, &manifestRead));
    const QByteArray signature = QByteArray::fromStdString(read_all(path / SIGNATURE_FILE, &sigRead));
    if (!listRead) {
        trust.failure = "it holds no patchlist";
        return trust;
    }
    if (!manifestRead || !sigRead) {
        trust.failure =
            std::string("it is not signed (no ") + (manifestRead ? SIGNATURE_FILE : MANIFEST_FILE) + ")";
        return trust;
    }
    QVector<QByteArray> keys;
    for (const std::string& key : publicKeys) keys.push_back(QByteArray::fromStdString(key));
    QString why;
    trust.manifest = verify_release(keys, text, signature, list, &why);
    if (!trust.manifest) {
        trust.failure = why.toStdString();
        return trust;
    }
    // The check above says only that the keys as a group suffice. Trying them one at a time shows
    // which of them signed: with two keys given and a valid line from the second alone, `signedBy`
    // holds one id. After a failed check this is not reached and the list stays empty.
    for (const std::string& key : publicKeys) {
        QString unused;
        if (verify_release({QByteArray::fromStdString(key)}, text, signature, list, &unused))
            trust.signedBy.push_back(key_id(key));
    }
    return trust;
}

ResignOptions resign_options(const CommandLine& line, std::vector<std::string>* errors) {
    ResignOptions o;
    o.outDir = line.positional.at(0);
    o.keyFiles = line.values("--key");
    o.trustFiles = line.values("--trust");
    // The mistake is only recorded, so a bad --expires is reported in the same run.
    if (o.keyFiles.size() > MAX_SIGNING_KEYS)
        errors->push_back("--key: at most " + std::to_string(MAX_SIGNING_KEYS) +
                          " keys (launchers read at most " + std::to_string(MAX_SIGNATURE_LINES) +
                          " signature lines)");
    o.expiresDays =
        static_cast<int>(count_option(line, "--expires", 1, MAX_EXPIRY_DAYS, DEFAULT_EXPIRY_DAYS, errors));
    return o;
}

namespace {

std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text.empty() ? "none of the keys given" : text;
}

}  // namespace

// Returns 2 when a key file cannot be used, 1 when the release is refused or a file cannot be
// replaced, and 0 once all is written.
int run_resign(const ResignOptions& o) {
    std::vector<std::string> errors;
    const std::vector<std::string> keys = load_secret_keys(o.keyFiles, &errors);
    const std::vector<std::string> trusted = load_trusted_keys(o.trustFiles, &errors);
    // One bad key file stops the run, rather than leaving a release signed by fewer keys than
    // asked for.
    if (!errors.empty()) {
        for (const std::string& e : errors) std::fprintf(stderr, "patchtool: %s\n", e.c_str());
        return 2;
    }
    const fs::path dir = fs::u8path(o.outDir);
    std::vector<std::string> publicKeys = public_halves(keys);
    // Collected before the --trust keys are appended: those help to verify the old release but
    // sign nothing.
    std::vector<std::string> signing;
    for (const std::string& key : publicKeys) signing.push_back(key_id(key));
    publicKeys.insert(publicKeys.end(), trusted.begin(), trusted.end());
    // The folder is the server's: only a release one of the operator's keys signed is signed again,
    // so neither a release put there by someone else nor one signed by a newer key than the one
    // given (a forgotten cron job with a retired key) gets this key's signature.
    FolderTrust trust = check_release_folder(o.outDir, publicKeys);
    if (!trust.manifest) {
        std::fprintf(stderr,
                     "patchtool: %s: not signing it again: its release does not verify under the keys given "
                     "(%s)\n"
                     "patchtool: signed before by: %s; this resign would sign with: %s\n"
                     "patchtool: give the key that signed it (--key KEYFILE, or --trust PUBFILE for a key "
                     "being retired), or publish the release again from the client folder\n",
                     o.outDir.c_str(), trust.failure.c_str(), joined(trust.signedBy).c_str(),
                     joined(signing).c_str());
        return 1;
    }
    std::optional<Manifest>& manifest = trust.manifest;
    const qint64 before = manifest->release;
    if (before >= MAX_RELEASE) {
        std::fprintf(stderr,
                     "patchtool: %s: release %lld; release numbers stop at %lld (launchers read no more "
                     "digits), so it cannot be signed again with a higher one\n",
                     o.outDir.c_str(), static_cast<long long>(before), static_cast<long long>(MAX_RELEASE));
        return 1;
    }
    manifest->release = before + 1;
    manifest->expires = expiry_after_days(o.expiresDays);
    // The signatures cover these exact bytes, so the same `renewed` has to be both signed and
    // written.
    const QByteArray renewed = format_manifest(*manifest);
    const std::string signatures = signature_lines(keys, renewed);
    // A launcher fetches the manifest, then the signature. While the manifest is swapped, the
    // signature file holds the signatures of both, so either manifest it got verifies.
    bool sigRead = false;
    // Has to be read before the first replacement below, which overwrites it.
    const std::string previous = read_all(dir / SIGNATURE_FILE, &sigRead);
    std::string error;
    // With one key, the signature file goes from the old line to new plus old, then to the new
    // line alone once the manifest is swapped. The `||` chain stops at the first failure: if the
    // manifest cannot be replaced, the old one stays beside a file that still holds its signature.
    if (!replace_file(dir / SIGNATURE_FILE, signatures + (sigRead ? previous : std::string()), &error) ||
        !replace_file(dir / MANIFEST_FILE, renewed.toStdString(), &error) ||
        !replace_file(dir / SIGNATURE_FILE, signatures, &error)) {
        std::fprintf(stderr, "patchtool: %s\n", error.c_str());
        return 1;
    }
    // The earlier signers named are only those among the keys given; a line by any other key goes
    // unmentioned and is gone from the new signature file.
    std::printf(
        "resigned %s: release %lld (was %lld), expires %s, %zu signature(s); signed before by %s, "
        "now by %s\n",
        o.outDir.c_str(), static_cast<long long>(manifest->release), static_cast<long long>(before),
        format_expiry(manifest->expires).toStdString().c_str(), keys.size(), joined(trust.signedBy).c_str(),
        joined(signing).c_str());
    return 0;
}
