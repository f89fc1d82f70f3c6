#include "patcher/release/release_state.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "config/configManager.h"

namespace {

QByteArray hex(const Sha256& digest) {
    return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size())).toHex();
}

}  // namespace

QByteArray format_release_state(const ReleaseState& state) {
    return "release\t" + QByteArray::number(state.release) + '\t' + hex(state.manifest) + '\n';
}

ReleaseState parse_release_state(const QByteArray& text) {
    const QList<QByteArray> f = text.split('\t');
    ReleaseState state;
    if (f.size() != 3 || f[0] != "release" || !text.endsWith('\n')) return {};
    bool numeric = false;
    const qint64 release = f[1].toLongLong(&numeric);
    const QByteArray digest = f[2].left(f[2].size() - 1);
    if (!numeric || release < 0 || QByteArray::number(release) != f[1] || digest.size() != 64 ||
        QByteArray::fromHex(digest).toHex() != digest)
        return {};
    state.release = release;
    const QByteArray raw = QByteArray::fromHex(digest);
    std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(state.manifest.data()));
    return state;
}

ReleaseVerdict judge_release(const Manifest& m, const Sha256& manifestSha256, const QString& projectId,
                             const ReleaseState& seen, const QDateTime& now, QString* why) {
    if (m.project != projectId) {
        *why = QStringLiteral("the manifest is signed for project %1, this launcher is %2")
                   .arg(m.project, projectId);
        return ReleaseVerdict::OtherProject;
    }
    if (m.release < seen.release) {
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
    // A state file is one short line; anything long is not one.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parse_release_state(file.read(256));
}

bool write_release_state(const QString& path, const ReleaseState& state, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(format_release_state(state)) < 0 || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
