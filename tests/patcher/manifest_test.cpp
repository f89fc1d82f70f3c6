#include "patcher/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <vector>

namespace {

struct Keys {
    QByteArray publicKey{crypto_sign_PUBLICKEYBYTES, '\0'};
    QByteArray secretKey{crypto_sign_SECRETKEYBYTES, '\0'};
    Keys() {
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }
    QByteArray sign(const QByteArray& message) const {
        QByteArray sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
        return sig.toHex() + "\n";
    }
};

const QByteArray LIST =
    "Version\t31\nNewPatchUrl\thttp://h/n.exe\nNewScriptUrl\thttp://h/n.bat\nPatchUrl\thttp://h/\n"
    "game.exe\t0123abcd\nl\xC3\xA9ggimi.txt\t11111111\n";

Manifest release_manifest(const QByteArray& list = LIST) {
    Manifest m;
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
    EXPECT_EQ(format_manifest(*back), format_manifest(m));
    EXPECT_EQ(back->version, 31);
    EXPECT_EQ(back->launcher->size, 8);
    EXPECT_EQ(back->files.value(QString::fromUtf8("léggimi.txt")).sha256, sha256_of("readme"));
}

// A release as a keyed launcher meets it: only the signed list, manifest and key pass.
TEST(Manifest, TamperedReleasesAreRefused) {
    ASSERT_GE(sodium_init(), 0);
    const Keys keys, other;
    const QByteArray manifest = format_manifest(release_manifest());
    const QByteArray good = keys.sign(manifest);
    QByteArray flipped = good;
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    auto signed_ = [&](const QByteArray& text) { return std::pair{text, keys.sign(text)}; };
    Manifest noLine = release_manifest();
    noLine.files.remove("game.exe");
    Manifest otherVersion = release_manifest();
    otherVersion.version = 32;
    const QByteArray raisedList = QByteArray(LIST).replace("Version\t31", "Version\t32");

    struct Case {
        const char* label;
        QByteArray key, manifest, signature, list;
        bool valid;
    };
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
        {"signed list with an entry the manifest lacks", keys.publicKey,
         signed_(format_manifest(noLine)).first, signed_(format_manifest(noLine)).second, LIST, false},
        {"signed version unlike the list's", keys.publicKey, signed_(format_manifest(otherVersion)).first,
         signed_(format_manifest(otherVersion)).second, LIST, false},
    };
    for (const Case& c : cases) {
        QString error;
        const std::optional<Manifest> m = verify_release(c.key, c.manifest, c.signature, c.list, &error);
        EXPECT_EQ(m.has_value(), c.valid) << c.label << ": " << error.toStdString();
        if (!c.valid) {
            EXPECT_FALSE(error.isEmpty()) << c.label;
        }
    }
}

TEST(Manifest, MalformedTextIsRefused) {
    const QByteArray good = format_manifest(release_manifest());
    const QByteArray fileLine = good.mid(good.indexOf("file\t"));
    const int hash = good.indexOf("list\t") + 5;
    const QByteArray upperHash = QByteArray(good).replace(hash, 64, good.mid(hash, 64).toUpper());
    Manifest noScript = release_manifest();
    noScript.script.reset();
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", ""},
        {"another format", QByteArray(good).replace("patch-manifest\t1", "patch-manifest\t2")},
        {"no final line break", good.left(good.size() - 1)},
        {"CR LF lines", QByteArray(good).replace("\n", "\r\n")},
        {"a record of unknown kind", good + "extra\tvalue\n"},
        {"a file named twice", good + fileLine.left(fileLine.indexOf('\n') + 1)},
        {"a hash in upper case", upperHash},
        {"a size with a sign", QByteArray(good).replace("\t8\n", "\t+8\n")},
        {"a launcher without its script", format_manifest(noScript)},
        {"no version", QByteArray(good).replace("version\t31\n", "")},
        {"an empty name", good + "file\t" + QByteArray(64, 'a') + "\t1\t\n"},
    };
    for (const auto& [label, text] : cases) {
        QString error;
        EXPECT_FALSE(parse_manifest(text, &error)) << label;
        EXPECT_FALSE(error.isEmpty()) << label;
    }
}
