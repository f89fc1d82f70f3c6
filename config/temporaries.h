#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>

class QTemporaryFile;

// Every temporary file the launcher makes lies beside its target and is named
// TARGET.XXXXXX.patching (six letters or digits), so a start can find what a killed run left.

extern const char* const TEMPORARY_SUFFIX;

// The template for QTemporaryFile: the target's name, six random characters, the suffix.
QString temporary_template(const QString& target);
// True for a file name (one component) of that pattern.
bool is_temporary_name(const QString& fileName);

// Removes, in `folder` and below, the temporaries last written before `before` (a running
// launcher writes its own after it took the lock). Returns what was removed, relative to
// `folder`, and in `failed` what could not be.
QStringList sweep_temporaries(const QString& folder, const QDateTime& before, QStringList* failed = nullptr);

// Puts the closed file `temporary` in `target`'s place in one step, replacing it.
// False with the system's reason when it cannot.
bool replace_file(const QString& temporary, const QString& target, QString* why);

// Ends `file` and puts it in `target`'s place, as replace_file; removes it when it cannot.
// QTemporaryFile::close() keeps the handle open (it only rewinds) and Windows moves no open
// file, so the handle is closed with the object first.
bool install_temporary(std::unique_ptr<QTemporaryFile> file, const QString& target, QString* why);
