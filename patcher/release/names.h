#pragma once
#include <QSet>
#include <QString>
#include <QStringList>

// Whether a name from the patch list may become a file in the client folder, and why not.
// One pure function serves the launcher's queue and the operator's tool, so a release the
// tool accepts is one every launcher installs whole.

enum class NameVerdict {
    Ok,
    Empty,
    TooLong,             // more than MAX_NAME_CHARACTERS characters
    OutsideClient,       // absolute, drive letter or a ".." component
    ControlCharacter,    // U+0000 to U+001F, U+007F
    BidiControl,         // reorders the text it is shown in
    WindowsCharacter,    // < > : " | ? * in a component
    DeviceName,          // CON, NUL, COM1, LPT1, ... with or without an extension
    TrailingDotOrSpace,  // Windows drops them, so two names would be one file
    LauncherFile,        // the launcher's own log, settings, lock, executables, self-update
    PackedName,          // ends in ".bz": every download so named is unpacked under another name
    ShortNameAlias,      // NAME~N: Windows may already use it as another file's short name
    IgnorableCharacter,  // zero-width and other default-ignorable characters
    ComponentTooLong,    // a component longer than MAX_COMPONENT_UNITS
    TrailingSeparator,   // names a folder, not a file
    LauncherTemporary,   // the pattern of the launcher's temporary files, removed at start
    SameFileAsEarlier,   // folds (case, then NFC; or per-character upper case) to an earlier entry:
                         // Windows stores one file
    FileAndFolder,       // a file of the name of an earlier entry's folder, or the reverse
};

constexpr int MAX_NAME_CHARACTERS = 1024;
// What Windows holds in one component, in UTF-16 units.
constexpr int MAX_COMPONENT_UNITS = 255;

// `launcherFiles` are compared with a name at the top of the client folder, ignoring case.
NameVerdict name_verdict(const QString& name, const QStringList& launcherFiles);

// The names of one list, in order: each name's own verdict, SameFileAsEarlier for a name that
// Windows would store as the same file as an earlier accepted one, and FileAndFolder for a name
// that is a folder of an earlier one (or whose folder is an earlier file): one of the two could
// not be written.
class NameTable {
public:
    explicit NameTable(QStringList launcherFiles);
    NameVerdict admit(const QString& name);

private:
    QStringList own;
    QSet<QString> files;    // both keys of every name accepted so far
    QSet<QString> folders;  // both keys of every folder those names lie in
};
// How Windows compares names, near enough: separators as "/", case folded, then NFC.
QString folded_name(const QString& name);
// How NTFS compares names: separators as "/", each character upper-cased on its own (its
// simple mapping, so "ı" and "i" are both "I").
QString upper_name(const QString& name);

// A short English reason for a refused name, for log details and the tool's messages.
QString verdict_reason(NameVerdict verdict);

// The files a launcher keeps in the client folder: its log and lock file, the settings file,
// every project's launcher executable and release state file, and the self-update's two files.
QStringList launcher_files(const QString& logFile, const QString& lockFile);

// `text` with every character that could forge or reorder a log line written as \xNN or \uNNNN,
// cut to `maxCharacters` with the full length said: a list cannot forge, reorder or flood the log.
QString escaped_for_log(const QString& text, int maxCharacters = 200);
