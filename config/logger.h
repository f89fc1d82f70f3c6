#pragma once
#include <QString>
#include <cstdio>
#include <memory>
#include <mutex>

// The process log: TAB-separated lines "time\tLEVEL\troutine\tmessage" with CR LF, UTF-8.
// Shared by the GUI and worker threads; each line is written whole.
class Logger {
public:
    enum class Level { Debug, Info, Warning, Error, Critical };

    // Empties the file (or, with `append`, adds to it) and opens it; nullptr when it cannot be opened for
    // writing.
    static std::unique_ptr<Logger> open(const QString& path, const QString& name, bool append = false);
    // Moves the log at `path` to `previous`, replacing it, so the run before keeps its lines
    // (a failure's details survive a Retry). False when there was none or it could not move;
    // the log is then emptied by open() as before.
    static bool keepPrevious(const QString& path, const QString& previous);
    ~Logger();

    const QString& name() const { return loggerName; }
    void log(Level level, const char* routine, const QString& message, const QString& details = {});
    void debug(const char* routine, const QString& m) { log(Level::Debug, routine, m); }
    void info(const char* routine, const QString& m) { log(Level::Info, routine, m); }
    void warning(const char* routine, const QString& m) { log(Level::Warning, routine, m); }
    void error(const char* routine, const QString& m, const QString& details = {}) {
        log(Level::Error, routine, m, details);
    }
    void critical(const char* routine, const QString& m) { log(Level::Critical, routine, m); }

    static QString levelName(Level level);
    static QString formatLine(const QString& timestamp, Level level, const char* routine,
                              const QString& message);

private:
    Logger(std::FILE* f, QString name) : file(f), loggerName(std::move(name)) {}
    std::FILE* file;
    QString loggerName;
    std::mutex mutex;
};

// The routine field is the calling function's name.
#define LOG_DEBUG(lg, msg)                    \
    do {                                      \
        if (lg) (lg)->debug(__func__, (msg)); \
    } while (0)
#define LOG_INFO(lg, msg)                    \
    do {                                     \
        if (lg) (lg)->info(__func__, (msg)); \
    } while (0)
#define LOG_WARNING(lg, msg)                    \
    do {                                        \
        if (lg) (lg)->warning(__func__, (msg)); \
    } while (0)
#define LOG_ERROR(lg, msg, details)                      \
    do {                                                 \
        if (lg) (lg)->error(__func__, (msg), (details)); \
    } while (0)
#define LOG_CRITICAL(lg, msg)                    \
    do {                                         \
        if (lg) (lg)->critical(__func__, (msg)); \
    } while (0)
