#include "patcher/release/release_state.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <memory>

#include "config/configManager.h"
#include "config/temporaries.h"

namespace {

constexpr qint64 MAX_STATE_FILE_BYTES = 512 + MAX_MIRRORS * (MAX_STATE_MIRROR_BYTES + 8);

QByteArray hex(const Sha256& digest) {
    return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size())).toHex();
}

}  // namespace

QByteArray format_release_state(const ReleaseState& state) {
    QByteArray text = "release\t" + QByteArray::number(state.release) + '\t' + hex(state.manifest) + '\n';
    if (state.complete) text += "complete\t" + hex(*state.complete) + '\n';
    for (const QString& mirror : state.mirrors) text += "mirror\t" + mirror.toUtf8() + '\n';
    return text;
}

namespace {

bool parse_digest(const QByteArray& digest, Sha256* out) {
    if (digest.size() != 64 || QByteArray::fromHex(digest).toHex() != digest) return false;
    const QByteArray raw = QByteArray::fromHex(digest);
    std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(out->data()));
    return true;
}

// A mirror line the state itself would write: a mirror the manifest could hold, not too long,
// not twice.
bool parse_mirror(const QByteArray& line, QStringList* mirrors) {
    const QList<QByteArray> f = line.split('\t');
    if (f.size() != 2 || f[0] != "mirror" || f[1].size() > MAX_STATE_MIRROR_BYTES) return false;
    const QString url = QString::fromUtf8(f[1]);
    if (url.toUtf8() != f[1] || !is_mirror_url(url) || mirrors->contains(url) ||
        mirrors->size() >= MAX_MIRRORS)
        return false;
    *mirrors << url;
    return true;
}

}  // namespace

ReleaseState parse_release_state(const QByteArray& text) {
    if (!text.endsWith('\n')) return {};
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    const QList<QByteArray> f = lines[0].split('\t');
    ReleaseState state;
    if (f.size() != 3 || f[0] != "release") return {};
    bool numeric = false;
    const qint64 release = f[1].toLongLong(&numeric);
    if (!numeric || release < 0 || QByteArray::number(release) != f[1] ||
        !parse_digest(f[2], &state.manifest))
        return {};
    state.release = release;
    int next = 1;
    if (next < lines.size() && lines[next].startsWith("complete\t")) {
        const QList<QByteArray> c = lines[next++].split('\t');
        Sha256 complete{};
        if (c.size() != 2 || !parse_digest(c[1], &complete)) return {};
        state.complete = complete;
    }
    for (; next < lines.size(); ++next)
        if (!parse_mirror(lines[next], &state.mirrors)) return {};
    return state;
}

ReleaseState state_after_accepting(const ReleaseState& seen, qint64 release, const Sha256& manifest,
                                   const QStringList& mirrors) {
    // The same release again has the same manifest (anything else is refused before): its
    // mirrors are written too, so a state of an earlier launcher gains them.
    if (release < seen.release) return seen;
    ReleaseState next = seen;
    next.release = release;
    next.manifest = manifest;
    next.mirrors.clear();
    for (const QString& mirror : mirrors)
        if (mirror.toUtf8().size() <= MAX_STATE_MIRROR_BYTES && next.mirrors.size() < MAX_MIRRORS)
            next.mirrors << mirror;
    return next;
}

ReleaseState state_after_completing(const ReleaseState& seen, const Sha256& manifest) {
    ReleaseState next = seen;
    next.complete = manifest;
    return next;
}

ReleaseVerdict judge_release(const Manifest& m, const Sha256& manifestSha256, const QString& projectId,
                             const ReleaseState& seen, const QDateTime& now, QString* why) {
    if (m.project != projectId) {
        *why = QStringLiteral("the manifest is signed for project %1, this launcher is %2")
                   .arg(m.project, projectId);
        return ReleaseVerdict::OtherProject;
    }
    // The last release installed completely, served again after a run died during a newer one.
    const bool lastComplete = seen.complete && manifestSha256 == *seen.complete;
    if (m.release < seen.release && !lastComplete) {
        *why = QStringLiteral("the server offers release %1, this client has accepted release %2")
                   .arg(m.release)
                   .arg(seen.release);
        return ReleaseVerdict::Older;
    }
    if (m.release == seen.release && manifestSha256 != seen.manifest) {
        *why = QStringLiteral(
                   "the server offers release %1 with another manifest than the one this client "
                   "accepted")
                   .arg(m.release);
        return ReleaseVerdict::Altered;
    }
    if (m.expires.secsTo(now) > CLOCK_SKEW_SECONDS) {
        *why = QStringLiteral("release %1 expired at %2; the clock says %3")
                   .arg(m.release)
                   .arg(format_expiry(m.expires), format_expiry(now));
        return ReleaseVerdict::Expired;
    }
    return ReleaseVerdict::Accepted;
}

QString release_state_file(const QString& projectId) {
    return projectId + QStringLiteral(".release");
}

QString release_state_path(const QString& projectId) {
    const QString folder = QFileInfo(QString::fromUtf8(CONFIG_PATH)).path();
    return folder == QLatin1String(".") ? release_state_file(projectId)
                                        : folder + QLatin1Char('/') + release_state_file(projectId);
}

ReleaseState read_release_state(const QString& path) {
    QFile file(path);
    // Two short lines and the mirrors; anything longer is not a state file.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parse_release_state(file.read(MAX_STATE_FILE_BYTES));
}

bool write_release_state(const QString& path, const ReleaseState& state, QString* error) {
    // Writing through a link planted here would overwrite whatever file it points at.
    const QFileInfo existing(path);
    if (existing.isSymLink() || (existing.exists() && !existing.isFile())) {
        *error = QStringLiteral("%1 is not a file of the launcher's own (a link or a folder)").arg(path);
        return false;
    }
    // A temporary of this run beside it, renamed over it: the rename replaces a link itself,
    // and a killed run's temporary is swept at the next start like any other.
    auto file = std::make_unique<QTemporaryFile>(temporary_template(path));
    const QByteArray text = format_release_state(state);
    if (!file->open() || file->write(text) != text.size() || !file->flush()) {
        *error = file->errorString();
        return false;
    }
    return install_temporary(std::move(file), path, error);
}
