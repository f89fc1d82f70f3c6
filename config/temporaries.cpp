#include "config/temporaries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <filesystem>
#include <system_error>

const char* const TEMPORARY_SUFFIX = ".patching";

QString temporary_template(const QString& target) {
    return target + QStringLiteral(".XXXXXX") + QLatin1String(TEMPORARY_SUFFIX);
}

bool is_temporary_name(const QString& fileName) {
    static const QRegularExpression pattern(QStringLiteral("^.+\\.[A-Za-z0-9]{6}\\.patching$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(fileName).hasMatch();
}

QStringList sweep_temporaries(const QString& folder, const QDateTime& before, QStringList* failed) {
    QStringList removed;
    const QDir root(folder);
    // Links are not followed: what lies outside the client folder is not the launcher's.
    QDirIterator it(folder, {QStringLiteral("*") + QLatin1String(TEMPORARY_SUFFIX)},
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !is_temporary_name(info.fileName()) || info.lastModified() >= before)
            continue;
        const QString relative = root.relativeFilePath(path);
        if (QFile::remove(path))
            removed << relative;
        else if (failed)
            *failed << relative;
    }
    return removed;
}

bool replace_file(const QString& temporary, const QString& target, QString* why) {
#ifdef _WIN32
    const std::filesystem::path from(temporary.toStdWString()), to(target.toStdWString());
#else
    const std::filesystem::path from(QFile::encodeName(temporary).toStdString()),
        to(QFile::encodeName(target).toStdString());
#endif
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return true;
    if (why) *why = QString::fromStdString(ec.message());
    return false;
}

bool install_temporary(std::unique_ptr<QTemporaryFile> file, const QString& target, QString* why) {
    const QString temporary = file->fileName();
    file->setAutoRemove(false);
    file.reset();
    if (replace_file(temporary, target, why)) return true;
    QFile::remove(temporary);
    return false;
}
