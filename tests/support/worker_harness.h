#pragma once
// A Patcher driven from the test's thread (direct connections), with its log and an ordered
// record of every signal it sends. Fallback resolvers point at a closed loopback port.
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <memory>

#include "config/config.h"
#include "config/logger.h"
#include "patcher/net/dns.h"
#include "patcher/run/worker.h"
#include "test_support.h"

struct LogLine {
    QString level, routine, message, details;
};

class WorkerHarness {
public:
    WorkerHarness() {
        dns::reset_for_tests();
        Config::multiLanguage = false;
        Config::fallbackDnsServers = QStringList{QStringLiteral("127.0.0.1:9")};
        Config::caFile.clear();
        // Tries follow at once here; the back-off has its own tests.
        Config::retryWaitMs = 0;
        logger = Logger::open(scratch.file(QStringLiteral("patch.log")), QStringLiteral("Test"));
        patcher = std::make_unique<Patcher>(&comm);
        patcher->logger = logger.get();
        QObject::connect(&comm, &PatcherCommunication::progressTotal,
                         [this](int v) { emitted << QStringLiteral("progressTotal(%1)").arg(v); });
        QObject::connect(&comm, &PatcherCommunication::progressCurrent,
                         [this](int v) { emitted << QStringLiteral("progressCurrent(%1)").arg(v); });
        QObject::connect(&comm, &PatcherCommunication::statusTotal,
                         [this](const QString& s) { emitted << "statusTotal(" + s + ")"; });
        QObject::connect(&comm, &PatcherCommunication::statusCurrent,
                         [this](const QString& s) { emitted << "statusCurrent(" + s + ")"; });
        QObject::connect(&comm, &PatcherCommunication::enableButtons,
                         [this] { emitted << QStringLiteral("enableButtons"); });
        QObject::connect(&comm, &PatcherCommunication::disableButtons,
                         [this] { emitted << QStringLiteral("disableButtons"); });
        QObject::connect(&comm, &PatcherCommunication::finished,
                         [this] { emitted << QStringLiteral("finished"); });
    }
    ~WorkerHarness() { dns::reset_for_tests(); }

    // The log's lines; a line's details are the lines that follow it without a time stamp.
    QVector<LogLine> log() const {
        QVector<LogLine> out;
        const QString textAll = QString::fromUtf8(read_file(scratch.file(QStringLiteral("patch.log"))));
        static const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}\t"));
        for (const QString& line : textAll.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            if (stamp.match(line).hasMatch()) {
                const QStringList f = line.split(QLatin1Char('\t'));
                out.push_back({f.value(1), f.value(2), f.mid(3).join(QLatin1Char('\t')), {}});
            } else if (!out.isEmpty()) {
                out.back().details +=
                    (out.back().details.isEmpty() ? QString() : QStringLiteral("\n")) + line;
            }
        }
        return out;
    }
    // "LEVEL routine: message" for every line, details left out.
    QStringList logText() const {
        QStringList out;
        for (const LogLine& l : log()) out << l.level + " " + l.routine + ": " + l.message;
        return out;
    }
    // Signals whose text starts with `prefix`.
    QStringList signalsLike(const QString& prefix) const {
        QStringList out;
        for (const QString& s : emitted)
            if (s.startsWith(prefix)) out << s;
        return out;
    }

    ScratchDir scratch;
    std::unique_ptr<Logger> logger;
    PatcherCommunication comm;
    std::unique_ptr<Patcher> patcher;
    QStringList emitted;
};
