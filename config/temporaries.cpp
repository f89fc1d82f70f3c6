/*
 * Names temporary files, tells which run made them, clears away those of dead runs and moves
 * finished ones into place. A writer creates its file from temporary_template and ends with
 * install_temporary. The sweep reads the run id back out of each name, so temporary_template,
 * run_lock_name and the patterns in run_id_of and is_temporary_name must change together.
 */
#include "config/temporaries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <filesystem>
#include <system_error>

const char* const TEMPORARY_SUFFIX = ".patching";

// Setting bit 28 keeps the hex text at exactly eight digits, which run_id_of requires: 0x00000abc
// becomes "10000abc".
QString own_run_id() {
    static const QString id = [] {
        // Random, not the process id: ids are never reused, so a stale lock file cannot make a
        // new process look like a dead run's owner.
        return QString::number(QRandomGenerator::system()->generate() | 0x10000000u, 16).right(8);
    }();
    return id;
}

// Keeping the target's full path as the prefix puts the temporary in the same folder, so the later
// rename need not cross volumes.
QString temporary_template(const QString& target) {
    return target + QLatin1Char('.') + own_run_id() + QStringLiteral(".XXXXXX") +
           QLatin1String(TEMPORARY_SUFFIX);
}

// Matching ignores case, so the id is lowered to compare equal to own_run_id().
QString run_id_of(const QString& fileName) {
    static const QRegularExpression pattern(
        QStringLiteral("^.+\\.([0-9a-f]{8})\\.[A-Za-z0-9]{6}\\.patching$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = pattern.match(fileName);
    return m.hasMatch() ? m.captured(1).toLower() : QString();
}

// "runlck" has six characters and fills the slot of the random part. Lock files thus match
// is_temporary_name and run_id_of, and a dead run's lock is swept like its other files.
QString run_lock_name(const QString& lockFile, const QString& runId) {
    return lockFile + QLatin1Char('.') + runId + QStringLiteral(".runlck") + QLatin1String(TEMPORARY_SUFFIX);
}

bool is_temporary_name(const QString& fileName) {
    static const QRegularExpression pattern(QStringLiteral("^.+\\.[A-Za-z0-9]{6}\\.patching$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(fileName).hasMatch();
}

bool is_run_lock_name(const QString& fileName) {
    return fileName.endsWith(QStringLiteral(".runlck") + QLatin1String(TEMPORARY_SUFFIX)) &&
           !run_id_of(fileName).isEmpty();
}

// Works in three passes: collect the files of dead runs, offer their resume records to `keep`,
// then delete what was not taken over.
Sweep sweep_temporaries(const QString& folder, const std::function<bool(const QString&)>& alive,
                        const std::function<QStringList(const QString& path)>& keep) {
    Sweep sweep;
    QStringList dead;             // found first: a record is looked at before its part could go
    QHash<QString, bool> living;  // by run id, asked once
    const QDir root(folder);
    // Links are not followed: what lies outside the client folder is not the launcher's.
    QDirIterator it(folder, {QStringLiteral("*") + QLatin1String(TEMPORARY_SUFFIX)},
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The Files filter still lists links that point to files, so they are dropped here.
        if (info.isSymLink() || !is_temporary_name(info.fileName())) continue;
        const QString id = run_id_of(info.fileName());
        if (id == own_run_id()) continue;
        auto known = living.find(id);
        if (known == living.end()) {
            known = living.insert(id, alive(id));
            if (known.value() && !id.isEmpty()) sweep.liveRuns << id;
        }
        if (known.value()) continue;
        dead << path;
    }
    QStringList taken;
    if (keep)
        for (const QString& path : dead)
            if (path.endsWith(QStringLiteral(".resume") + QLatin1String(TEMPORARY_SUFFIX))) {
                // Like "runlck", "resume" fits the six-character slot, so these records got
                // through the name check above.
                const QStringList paths = keep(path);
                if (!paths.isEmpty()) sweep.kept << root.relativeFilePath(path);
                taken += paths;
            }
    // Paths are compared as text, so `keep` must return them spelled as the iterator gave them. A
    // file that vanished since the scan is not counted as a failure.
    for (const QString& path : dead) {
        // A part taken over was renamed to this run's name.
        if (taken.contains(path) || !QFileInfo::exists(path)) continue;
        const QString relative = root.relativeFilePath(path);
        if (QFile::remove(path))
            sweep.removed << relative;
        else
            sweep.failed << relative;
    }
    return sweep;
}

bool replace_file(const QString& temporary, const QString& target, QString* why) {
#ifdef _WIN32
    const std::filesystem::path from(temporary.toStdWString()), to(target.toStdWString());
#else
    const std::filesystem::path from(QFile::encodeName(temporary).toStdString()),
        to(QFile::encodeName(target).toStdString());
#endif
    std::error_code ec;
    // The error_code overload reports a failed rename through ec instead of throwing. The
    // temporary is then still there, and the caller decides what happens to it.
    std::filesystem::rename(from, to, ec);
    if (!ec) return true;
    if (why) *why = QString::fromStdString(ec.message());
    return false;
}

bool install_temporary(std::unique_ptr<QTemporaryFile> file, const QString& target, QString* why) {
    const QString temporary = file->fileName();
    // Without this, destroying the object would delete the very file about to be installed. The
    // name is read beforehand because the object is gone after reset().
    file->setAutoRemove(false);
    file.reset();
    if (replace_file(temporary, target, why)) return true;
    // Automatic removal is off by now, so a failed install has to delete the file itself.
    QFile::remove(temporary);
    return false;
}
