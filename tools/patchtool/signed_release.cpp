#include "signed_release.h"

#include <filesystem>
#include <fstream>
#include <sstream>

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

bool next_release(const std::string& outDir, std::optional<qint64> asked, qint64* release, std::string* error) {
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

std::vector<std::string> load_secret_keys(const std::vector<std::string>& files, std::vector<std::string>* errors) {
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
            errors->push_back(error);
    }
    return keys;
}

std::string signature_lines(const std::vector<std::string>& secretKeys, const QByteArray& manifestText) {
    std::string lines;
    for (const std::string& key : secretKeys) lines += sign_hex(key, manifestText.toStdString()) + "\n";
    return lines;
}
