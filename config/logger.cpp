/*
 * Formats log entries and appends them to one open file for as long as the Logger lives. A caller
 * that wants the last run's log must call keepPrevious before open, because opening without append
 * truncates the file. Text is prepared outside the lock, and the mutex covers just the write and
 * the flush.
 */
#include "config/logger.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

bool Logger::keepPrevious(const QString& path, const QString& previous) {
    if (!QFileInfo(path).isFile()) return false;
    // QFile::rename does not overwrite an existing file, so the older copy has to go first.
    QFile::remove(previous);
    return QFile::rename(path, previous);
}

std::unique_ptr<Logger> Logger::open(const QString& path, const QString& name, bool append) {
#ifdef _WIN32
    // Binary mode, since log() writes CR LF itself and text mode on Windows would turn its LF into
    // a second CR LF.
    std::FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(path.utf16()), append ? L"ab" : L"wb");
#else
    std::FILE* f = std::fopen(QFile::encodeName(path).constData(), append ? "ab" : "wb");
#endif
    if (!f) return nullptr;
    return std::unique_ptr<Logger>(new Logger(f, name));
}

Logger::~Logger() {
    if (file) std::fclose(file);
}

QString Logger::levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return QStringLiteral("DEBUG");
        case Level::Info:
            return QStringLiteral("INFO");
        case Level::Warning:
            return QStringLiteral("WARNING");
        case Level::Error:
            return QStringLiteral("ERROR");
        case Level::Critical:
            return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

QString Logger::formatLine(const QString& timestamp, Level level, const char* routine,
                           const QString& message) {
    return timestamp + QLatin1Char('\t') + levelName(level) + QLatin1Char('\t') + QString::fromUtf8(routine) +
           QLatin1Char('\t') + message;
}

void Logger::log(Level level, const char* routine, const QString& message, const QString& details) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    QString text = formatLine(stamp, level, routine, message);
    if (!details.isEmpty()) text += QLatin1Char('\n') + details;
    // Every line, those of the details included, ends in CR LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // With CR LF folded to LF first, "a\r\nb" comes out unchanged; without that step it would
    // become "a\r\r\nb".
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const QByteArray bytes = text.toUtf8() + "\r\n";
    // The time stamp was taken before this lock, so lines from two threads can land slightly out
    // of time order.
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file);
    // Flushing per entry hands it to the system, so it survives a crash of the process.
    std::fflush(file);
}
