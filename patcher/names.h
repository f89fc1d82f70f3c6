#pragma once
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
};

constexpr int MAX_NAME_CHARACTERS = 1024;

// `launcherFiles` are compared with a name at the top of the client folder, ignoring case.
NameVerdict name_verdict(const QString& name, const QStringList& launcherFiles);
// A short English reason for a refused name, for log details and the tool's messages.
QString verdict_reason(NameVerdict verdict);

// The files a launcher keeps in the client folder: its log and lock file, the settings file,
// every project's launcher executable and release state file, and the self-update's two files.
QStringList launcher_files(const QString& logFile, const QString& lockFile);

// `text` with every character that could forge or reorder a log line written as \xNN or \uNNNN,
// cut to `maxCharacters` with the full length said: a list cannot forge, reorder or flood the log.
QString escaped_for_log(const QString& text, int maxCharacters = 200);
