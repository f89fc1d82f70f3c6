/*
 * Writes, parses and verifies a signed text manifest that gives the SHA-256 and size of a patch
 * list and of the files it names. verify_release goes from the outside in: the signature over the
 * raw manifest bytes, then the manifest's syntax, then the list's size and digest, its Version,
 * and finally a record for each listed file. A step runs only when those before it passed, and a
 * refusal leaves its reason in `error`. The parser is strict, so lines it does not know are
 * refused rather than skipped.
 */
#include "patcher/manifest.h"

#include <sodium.h>

#include <QStringList>
#include <algorithm>

#include "patcher/patchlist.h"

namespace {

const QByteArray MAGIC = "patch-manifest\t1";
const QStringList RESERVED = {QStringLiteral("Version"), QStringLiteral("NewPatchUrl"),
                              QStringLiteral("NewScriptUrl"), QStringLiteral("PatchUrl")};

QByteArray hex(const Sha256& digest) {
    return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size())).toHex();
}

QByteArray signed_fields(const SignedFile& f) {
    return hex(f.sha256) + '\t' + QByteArray::number(f.size);
}

bool is_lower_hex(const QByteArray& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal number without sign or leading zeros, as format_manifest writes it.
bool parse_number(const QByteArray& text, qint64* value) {
    // Eighteen digits fit a 64-bit integer with room to spare, so the conversion below cannot
    // overflow. `0` passes, `01` and an empty field do not.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    *value = text.toLongLong();
    return true;
}

bool parse_signed(const QByteArray& sha, const QByteArray& size, SignedFile* out) {
    if (sha.size() != 64 || !is_lower_hex(sha) || !parse_number(size, &out->size)) return false;
    const QByteArray raw = QByteArray::fromHex(sha);
    // The 64 digits checked above decode to exactly the 32 bytes of a SHA-256 digest, so the copy
    // fills the array and stays inside it.
    std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(out->sha256.data()));
    return true;
}

bool signature_valid(const QByteArray& publicKey, const QByteArray& message,
                     const QByteArray& signatureText) {
    // sodium_init returns 1 when the library was set up before, so only a negative result is a
    // failure. The key's length is checked because the verify call takes a bare pointer.
    if (sodium_init() < 0 || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    const QByteArray text = signatureText.trimmed();
    if (text.size() != 2 * crypto_sign_BYTES || !is_lower_hex(text.toLower())) return false;
    const QByteArray signature = QByteArray::fromHex(text);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

}  // namespace

Sha256 sha256_of(const QByteArray& data) {
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return digest;
}

QByteArray format_manifest(const Manifest& m) {
    QByteArray out = MAGIC + '\n';
    out += "list\t" + signed_fields(m.list) + '\n';
    out += "version\t" + QByteArray::number(m.version) + '\n';
    if (m.launcher) out += "launcher\t" + signed_fields(*m.launcher) + '\n';
    if (m.script) out += "script\t" + signed_fields(*m.script) + '\n';
    QStringList names = m.files.keys();
    // Sorting gives the same bytes for the same contents whatever order keys() has, which matters
    // because the signature covers bytes.
    std::sort(names.begin(), names.end());
    for (const QString& name : names)
        out += "file\t" + signed_fields(m.files.value(name)) + '\t' + name.toUtf8() + '\n';
    return out;
}

std::optional<Manifest> parse_manifest(const QByteArray& text, QString* error) {
    auto fail = [error](const QString& why) {
        *error = why;
        return std::nullopt;
    };
    if (!text.endsWith('\n')) return fail(QStringLiteral("the manifest does not end with a line break"));
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    if (lines.value(0) != MAGIC) return fail(QStringLiteral("not a manifest of this format"));
    Manifest m;
    bool haveList = false, haveVersion = false;
    for (int i = 1; i < lines.size(); ++i) {
        // split returns at least one element even for an empty line, so f[0] exists; an empty line
        // then ends in the last branch as an error.
        const QList<QByteArray> f = lines[i].split('\t');
        const QByteArray& kind = f[0];
        const QString where = QStringLiteral("manifest line %1").arg(i + 1);
        SignedFile s;
        // A second list or version record fails its condition and falls through to the last
        // branch, while a second launcher or script gets its own message.
        if (kind == "list" && f.size() == 3 && !haveList && parse_signed(f[1], f[2], &s)) {
            m.list = s;
            haveList = true;
        } else if (kind == "version" && f.size() == 2 && !haveVersion) {
            qint64 v = 0;
            // 2147483647 is the largest 32-bit int, so the cast below keeps the value.
            if (!parse_number(f[1], &v) || v > 2147483647)
                return fail(where + QStringLiteral(": bad version"));
            m.version = static_cast<int>(v);
            haveVersion = true;
        } else if ((kind == "launcher" || kind == "script") && f.size() == 3 &&
                   parse_signed(f[1], f[2], &s)) {
            std::optional<SignedFile>& slot = kind == "launcher" ? m.launcher : m.script;
            if (slot) return fail(where + QStringLiteral(": a second ") + QString::fromLatin1(kind));
            slot = s;
        } else if (kind == "file" && f.size() == 4 && parse_signed(f[1], f[2], &s)) {
            // Invalid UTF-8 decodes to replacement characters and encodes back to other bytes, so
            // comparing the round trip finds it. A tab in a name would already have made a fifth
            // field.
            const QString name = QString::fromUtf8(f[3]);
            if (name.isEmpty() || name.toUtf8() != f[3] || m.files.contains(name))
                return fail(where + QStringLiteral(": an empty, invalid or repeated name"));
            m.files.insert(name, s);
        } else {
            return fail(where + QStringLiteral(": not a record of this format"));
        }
    }
    if (!haveList || !haveVersion)
        return fail(QStringLiteral("the manifest lacks its list or version record"));
    if (m.launcher.has_value() != m.script.has_value())
        return fail(QStringLiteral("the manifest names a launcher or a script, not both"));
    return m;
}

std::optional<Manifest> verify_release(const QByteArray& publicKey, const QByteArray& manifestText,
                                       const QByteArray& signature, const QByteArray& list, QString* error) {
    if (!signature_valid(publicKey, manifestText, signature)) {
        *error = QStringLiteral("the manifest's signature is not valid under the update key");
        return std::nullopt;
    }
    std::optional<Manifest> m = parse_manifest(manifestText, error);
    if (!m) return std::nullopt;
    if (m->list.size != list.size() || m->list.sha256 != sha256_of(list)) {
        *error = QStringLiteral("the patch list is not the one the manifest signs");
        return std::nullopt;
    }
    const PatchList entries = parse_patch_list(QString::fromUtf8(list));
    const std::optional<QString> version = entries.value(QStringLiteral("Version"));
    bool numeric = false;
    // With CRLF line ends a CR may be left on the value, and it is removed before the conversion.
    // A missing Version leaves `numeric` false and is refused below.
    const int listed = version ? QString(*version).remove(QLatin1Char('\r')).trimmed().toInt(&numeric) : 0;
    if (!numeric || listed != m->version) {
        *error = QStringLiteral("the patch list's Version is not the signed version %1").arg(m->version);
        return std::nullopt;
    }
    // The check runs from the list to the manifest; a file the manifest signs and the list does
    // not name is not an error.
    for (const auto& [name, value] : entries.entries()) {
        if (RESERVED.contains(name) || m->files.contains(name)) continue;
        *error = QStringLiteral("the manifest signs no file %1").arg(name);
        return std::nullopt;
    }
    return m;
}
