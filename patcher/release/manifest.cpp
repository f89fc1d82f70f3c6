/*
 * Writes, parses and checks a release's manifest, a tab-separated text whose exact bytes are
 * signed. verify_release drives the checks: it bounds the signature file, looks for a key under
 * which one line is valid, and parses the manifest only after that. It then ties the patch list to
 * the manifest by size, hash, version and names. format_manifest and parse_manifest share the
 * record layout and have to change together. Failures come back as nullopt with the reason in
 * `error`, which must point to a string.
 */
#include "patcher/release/manifest.h"

#include <sodium.h>

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <algorithm>

#include "patcher/release/patchlist.h"

namespace {

const QByteArray MAGIC = "patch-manifest\t2";
// List entries that verify_release accepts without a file record; the comparison heeds letter
// case.
const QStringList RESERVED = {QStringLiteral("Version"), QStringLiteral("NewPatchUrl"),
                              QStringLiteral("NewScriptUrl"), QStringLiteral("PatchUrl")};

QByteArray hex(const Sha256& digest) {
    return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size())).toHex();
}

// The hash and size fields in the order parse_signed expects them, shared by the list, launcher,
// script and file records.
QByteArray signed_fields(const SignedFile& f) {
    return hex(f.sha256) + '\t' + QByteArray::number(f.size);
}

// True for an empty text too, so callers check the length themselves.
bool is_lower_hex(const QByteArray& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal number without sign or leading zeros, as format_manifest writes it.
bool parse_number(const QByteArray& text, qint64* value) {
    // Eighteen digits stay below 10^18, which fits a qint64, so the conversion below cannot
    // overflow. "0" passes, while "" and "007" do not.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    *value = text.toLongLong();
    return true;
}

bool parse_signed(const QByteArray& sha, const QByteArray& size, SignedFile* out) {
    // Sixty-four digits decode to exactly the 32 bytes of the digest, so the copy below fills it
    // without overrunning. parse_number runs last, which leaves `out` unchanged on failure.
    if (sha.size() != 64 || !is_lower_hex(sha) || !parse_number(size, &out->size)) return false;
    const QByteArray raw = QByteArray::fromHex(sha);
    std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(out->sha256.data()));
    return true;
}

// One line of the signature file, 128 hex digits, valid under `publicKey`.
bool signature_valid(const QByteArray& publicKey, const QByteArray& message, const QByteArray& line) {
    // The verify call gets bare pointers and reads fixed lengths from the key and the signature,
    // so both lengths are checked first.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    // Either letter case is accepted here. The digit test is needed because fromHex skips invalid
    // characters instead of failing.
    if (line.size() != 2 * crypto_sign_BYTES || !is_lower_hex(line.toLower())) return false;
    const QByteArray signature = QByteArray::fromHex(line);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

// The index of the first key that one of the signature file's lines is valid under; -1 for none.
// Several lines let a release be signed by the current and the next key while both are in use.
int signing_key(const QVector<QByteArray>& publicKeys, const QByteArray& message,
                const QByteArray& signatures) {
    // A repeated sodium_init returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) return -1;
    for (const QByteArray& raw : signatures.split('\n')) {
        // Trimming removes the CR of a CR LF ending; the empty piece after a final line break is
        // skipped.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        // Lines form the outer loop: if the first line is valid under key 1 and the second under
        // key 0, the result is 1.
        for (int k = 0; k < publicKeys.size(); ++k)
            if (signature_valid(publicKeys[k], message, line)) return k;
    }
    return -1;
}

}  // namespace

Sha256 sha256_of(const QByteArray& data) {
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return digest;
}

QString format_expiry(const QDateTime& utc) {
    // Converted to UTC first, because the Z is literal text and would otherwise label a local
    // time.
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> parse_expiry(const QByteArray& text) {
    static const QRegularExpression form(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(text));
    if (!m.hasMatch()) return std::nullopt;
    auto n = [&m](int i) { return m.captured(i).toInt(); };
    // Built as UTC directly: read as local time first, a time in a daylight-saving gap would be lost.
    const QDate date(n(1), n(2), n(3));
    const QTime time(n(4), n(5), n(6));
    // The pattern checks digits, not ranges: 2027-02-30 and 24:00:00 match it and are refused
    // here.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

bool is_mirror_url(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() &&
           (parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https")) &&
           !parsed.host().isEmpty() && url.endsWith(QLatin1Char('/')) && parsed.query().isEmpty() &&
           parsed.fragment().isEmpty();
}

// Fields are written without escaping, so the project, mirrors and file names must contain no tab
// or line break.
QByteArray format_manifest(const Manifest& m) {
    QByteArray out = MAGIC + '\n';
    out += "project\t" + m.project.toUtf8() + '\n';
    out += "release\t" + QByteArray::number(m.release) + '\n';
    out += "expires\t" + format_expiry(m.expires).toLatin1() + '\n';
    out += "list\t" + signed_fields(m.list) + '\n';
    out += "version\t" + QByteArray::number(m.version) + '\n';
    if (m.launcher) out += "launcher\t" + signed_fields(*m.launcher) + '\n';
    if (m.script) out += "script\t" + signed_fields(*m.script) + '\n';
    for (const QString& mirror : m.mirrors) out += "mirror\t" + mirror.toUtf8() + '\n';
    QStringList names = m.files.keys();
    // QHash gives its keys in no fixed order; sorting makes equal manifests give equal bytes,
    // which matters because the bytes are what gets signed.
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
    // Catches a text cut off inside a line. The final break is then removed, since split would
    // otherwise yield an empty last line, which no record matches.
    if (!text.endsWith('\n')) return fail(QStringLiteral("the manifest does not end with a line break"));
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    if (lines.value(0) != MAGIC) return fail(QStringLiteral("not a manifest of this format"));
    Manifest m;
    bool haveList = false, haveVersion = false, haveProject = false, haveRelease = false, haveExpiry = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        const QByteArray& kind = f[0];
        const QString where = QStringLiteral("manifest line %1").arg(i + 1);
        // parse_signed fills this inside the conditions below, so a malformed hash or size sends
        // the line to the last branch. A repeated single record, such as a second project, ends
        // there too.
        SignedFile s;
        if (kind == "project" && f.size() == 2 && !haveProject) {
            m.project = QString::fromUtf8(f[1]);
            // fromUtf8 replaces invalid bytes, so encoding the result again and comparing reveals
            // text that was not valid UTF-8. Mirrors and file names are checked the same way.
            if (m.project.isEmpty() || m.project.toUtf8() != f[1])
                return fail(where + QStringLiteral(": bad project"));
            haveProject = true;
        } else if (kind == "release" && f.size() == 2 && !haveRelease) {
            if (!parse_number(f[1], &m.release) || m.release < 1)
                return fail(where + QStringLiteral(": bad release"));
            haveRelease = true;
        } else if (kind == "expires" && f.size() == 2 && !haveExpiry) {
            const std::optional<QDateTime> expires = parse_expiry(f[1]);
            if (!expires) return fail(where + QStringLiteral(": bad expiry"));
            m.expires = *expires;
            haveExpiry = true;
        } else if (kind == "list" && f.size() == 3 && !haveList && parse_signed(f[1], f[2], &s)) {
            m.list = s;
            haveList = true;
        } else if (kind == "version" && f.size() == 2 && !haveVersion) {
            qint64 v = 0;
            // Checked against the largest 32-bit int before the value is narrowed.
            if (!parse_number(f[1], &v) || v > 2147483647)
                return fail(where + QStringLiteral(": bad version"));
            m.version = static_cast<int>(v);
            haveVersion = true;
        } else if ((kind == "launcher" || kind == "script") && f.size() == 3 &&
                   parse_signed(f[1], f[2], &s)) {
            std::optional<SignedFile>& slot = kind == "launcher" ? m.launcher : m.script;
            if (slot) return fail(where + QStringLiteral(": a second ") + QString::fromLatin1(kind));
            slot = s;
        } else if (kind == "mirror" && f.size() == 2) {
            const QString url = QString::fromUtf8(f[1]);
            // The count is tested before the append, so the 16th mirror is accepted and the 17th
            // refused.
            if (url.toUtf8() != f[1] || !is_mirror_url(url) || m.mirrors.contains(url) ||
                m.mirrors.size() >= MAX_MIRRORS)
                return fail(where + QStringLiteral(": a mirror that is not an http(s) URL ending in /, "
                                                   "repeated, or one too many"));
            m.mirrors << url;
        } else if (kind == "file" && f.size() == 4 && parse_signed(f[1], f[2], &s)) {
            const QString name = QString::fromUtf8(f[3]);
            // Repeats are found by exact text here; names that differ in letter case are separate
            // records.
            if (name.isEmpty() || name.toUtf8() != f[3] || m.files.contains(name))
                return fail(where + QStringLiteral(": an empty, invalid or repeated name"));
            m.files.insert(name, s);
        } else {
            return fail(where + QStringLiteral(": not a record of this format"));
        }
    }
    if (!haveList || !haveVersion || !haveProject || !haveRelease || !haveExpiry)
        return fail(
            QStringLiteral("the manifest lacks its project, release, expires, list or version record"));
    // Both or neither must be present; mirror and file records may be absent altogether.
    if (m.launcher.has_value() != m.script.has_value())
        return fail(QStringLiteral("the manifest names a launcher or a script, not both"));
    return m;
}

std::optional<Manifest> verify_release(const QVector<QByteArray>& publicKeys, const QByteArray& manifestText,
                                       const QByteArray& signature, const QByteArray& list, QString* error,
                                       int* signedBy) {
    // Eight lines that each end in a break count as 8 and pass, within a bound of 8 * 130 = 1040
    // bytes.
    if (signature.size() > MAX_SIGNATURE_BYTES || signature.count('\n') > MAX_SIGNATURE_LINES) {
        *error = QStringLiteral("the signature file is longer than %1 lines").arg(MAX_SIGNATURE_LINES);
        return std::nullopt;
    }
    const int key = signing_key(publicKeys, manifestText, signature);
    if (key < 0) {
        *error = QStringLiteral("no signature of the manifest is valid under the update key%1")
                     .arg(publicKeys.size() > 1 ? QStringLiteral("s") : QString());
        return std::nullopt;
    }
    // Set as soon as the signature holds, so the caller may see an index even when a later check
    // returns nullopt.
    if (signedBy) *signedBy = key;
    std::optional<Manifest> m = parse_manifest(manifestText, error);
    if (!m) return std::nullopt;
    // The cheap size comparison spares hashing a list of the wrong length. From here on the list's
    // bytes are known to be the signed ones.
    if (m->list.size != list.size() || m->list.sha256 != sha256_of(list)) {
        *error = QStringLiteral("the patch list is not the one the manifest signs");
        return std::nullopt;
    }
    const PatchList entries = parse_patch_list(QString::fromUtf8(list));
    const std::optional<QString> version = entries.value(QStringLiteral("Version"));
    bool numeric = false;
    // `numeric` stays false for a missing Version as well as for one that is no number, so the
    // test below refuses both. The copy is needed because remove edits in place.
    const int listed = version ? QString(*version).remove(QLatin1Char('\r')).trimmed().toInt(&numeric) : 0;
    if (!numeric || listed != m->version) {
        *error = QStringLiteral("the patch list's Version is not the signed version %1").arg(m->version);
        return std::nullopt;
    }
    // The check runs one way: each list entry outside RESERVED needs a file record, but a file
    // record without a list entry is accepted.
    for (const auto& [name, value] : entries.entries()) {
        if (RESERVED.contains(name) || m->files.contains(name)) continue;
        *error = QStringLiteral("the manifest signs no file %1").arg(name);
        return std::nullopt;
    }
    return m;
}
