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
    const fs::path path = fs::path(outDir) / MANIFEST_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const QByteArray text = QByteArray::fromStdString(buffer.str());
    if (text.startsWith("patch-manifest\t1\n")) return true;
    QString why;
    const std::optional<Manifest> manifest = parse_manifest(text, &why);
    if (!manifest) {
        *error = path.string() + " cannot be read (" + why.toStdString() +
                 "): give the new release's number with --release";
        return false;
    }
    *release = manifest->release;
    return true;
}

bool next_release(const std::string& outDir, std::optional<qint64> asked, qint64* release,
                  std::string* error) {
    qint64 replaced = 0;
    if (!replaced_release(outDir, &replaced, error)) {
        if (!asked) return false;
        error->clear();  // the operator gave the number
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
    return QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC).addDays(days);
}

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
    for (const std::string& key : secretKeys) lines += sign_hex(key, manifestText.toStdString()) + "\n";
    return lines;
}

namespace {

std::string read_all(const fs::path& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *ok = static_cast<bool>(in);
    return buffer.str();
}

// Replaces one file of the release in one step, readable by the web server as before.
bool replace_file(const fs::path& path, const std::string& bytes, std::string* error) {
    const fs::path temporary = path.string() + ".resign";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) {
            *error = "cannot write " + temporary.string();
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        *error = "cannot replace " + path.string();
        return false;
    }
    return true;
}

}  // namespace

ResignOptions resign_options(const CommandLine& line, std::vector<std::string>* errors) {
    ResignOptions o;
    o.outDir = line.positional.at(0);
    o.keyFiles = line.values("--key");
    o.expiresDays =
        static_cast<int>(count_option(line, "--expires", 1, MAX_EXPIRY_DAYS, DEFAULT_EXPIRY_DAYS, errors));
    return o;
}

int run_resign(const ResignOptions& o) {
    std::vector<std::string> errors;
    const std::vector<std::string> keys = load_secret_keys(o.keyFiles, &errors);
    if (!errors.empty()) {
        for (const std::string& e : errors) std::fprintf(stderr, "patchtool: %s\n", e.c_str());
        return 2;
    }
    const fs::path dir(o.outDir);
    bool listRead = false, manifestRead = false;
    const QByteArray list = QByteArray::fromStdString(read_all(dir / "patchlist", &listRead));
    const QByteArray text = QByteArray::fromStdString(read_all(dir / MANIFEST_FILE, &manifestRead));
    QString why;
    std::optional<Manifest> manifest;
    if (!listRead || !manifestRead)
        errors.push_back("OUT_DIR " + o.outDir + ": expected a signed release (patchlist and " +
                         MANIFEST_FILE + "); publish it with --key");
    else if (!(manifest = parse_manifest(text, &why)))
        errors.push_back((dir / MANIFEST_FILE).string() + " cannot be read (" + why.toStdString() +
                         "): publish the release again with --key");
    // Signing an edited list would bless the edit.
    else if (manifest->list.size != list.size() || manifest->list.sha256 != sha256_of(list))
        errors.push_back((dir / "patchlist").string() +
                         " is not the list its manifest signs: publish the release again instead");
    if (!errors.empty()) {
        for (const std::string& e : errors) std::fprintf(stderr, "patchtool: %s\n", e.c_str());
        return 1;
    }

    const qint64 before = manifest->release;
    manifest->release = before + 1;
    manifest->expires = expiry_after_days(o.expiresDays);
    const QByteArray renewed = format_manifest(*manifest);
    const std::string signatures = signature_lines(keys, renewed);
    // A launcher fetches the manifest, then the signature. While the manifest is swapped, the
    // signature file holds the signatures of both, so either manifest it got verifies.
    bool sigRead = false;
    const std::string previous = read_all(dir / SIGNATURE_FILE, &sigRead);
    std::string error;
    if (!replace_file(dir / SIGNATURE_FILE, signatures + (sigRead ? previous : std::string()), &error) ||
        !replace_file(dir / MANIFEST_FILE, renewed.toStdString(), &error) ||
        !replace_file(dir / SIGNATURE_FILE, signatures, &error)) {
        std::fprintf(stderr, "patchtool: %s\n", error.c_str());
        return 1;
    }
    std::printf("resigned %s: release %lld (was %lld), expires %s, %zu signature(s)\n", o.outDir.c_str(),
                static_cast<long long>(manifest->release), static_cast<long long>(before),
                format_expiry(manifest->expires).toStdString().c_str(), keys.size());
    return 0;
}
