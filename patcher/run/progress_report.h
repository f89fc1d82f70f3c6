#pragma once
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "config/translations.h"
#include "patcher/run/communication.h"
#include "patcher/run/report_arithmetic.h"
#include "patcher/run/run_report.h"

// Works out the reports piece by piece, as if the body came in 1024-byte pieces, but only
// passes on what the window needs: a percent when it changes, a status text at most every
// 100 ms, and the last piece's status text when the file ends.
class ProgressReporter {
    using Clock = std::chrono::steady_clock;
    static constexpr qint64 PIECE = 1024;
    static constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(100);

public:
    ProgressReporter(PatcherCommunication* comm, QString local, QString statusTemplate,
                     Clock::time_point start)
        : comm(comm), local(std::move(local)), statusTemplate(std::move(statusTemplate)), start(start) {}

    void begin(qint64 contentLength) { total = contentLength; }

    // Where the shown speed comes from when several transfers run: the run's, not this file's
    // bytes over this try's time (which counts a continued part again).
    void setSpeedSource(std::function<std::optional<double>()> source) { speedSource = std::move(source); }

    void advance(qint64 received) {
        if (received - processed < PIECE) return;
        const auto now = Clock::now();
        while (processed + PIECE <= received) {
            processed += PIECE;
            report(processed, processed + PIECE > received, now, false);
        }
    }

    void finish(qint64 received) {
        const auto now = Clock::now();
        if (processed < received) {
            processed = received;
            report(received, true, now, true);
        } else if (pending) {
            emitStatus(pendingBytes, pendingSeconds);
        }
    }

private:
    void report(qint64 dl, bool lastOfChunk, Clock::time_point now, bool last) {
        const double seconds = std::chrono::duration<double>(now - start).count();
        const auto percent = percent_of(dl, total);
        if (seconds <= 0 || !percent) return;  // no report for this piece
        last = last || dl >= total;            // the file's last piece shows its status at once
        if (lastOfChunk && (last || !statusShown || now - lastStatus >= STATUS_INTERVAL)) {
            statusShown = true;
            lastStatus = now;
            emitStatus(dl, seconds);
        } else {
            pending = true;
            pendingBytes = dl;
            pendingSeconds = seconds;
        }
        if (*percent != lastPercent) {
            lastPercent = *percent;
            emit comm->progressCurrent(*percent);
        }
    }

    void emitStatus(qint64 dl, double seconds) {
        pending = false;
        std::optional<double> bytesPerSecond;
        if (speedSource)
            bytesPerSecond = speedSource();
        else if (seconds > 0)
            bytesPerSecond = static_cast<double>(dl) / seconds;
        if (!bytesPerSecond) return;
        const SpeedText speed = speed_text(*bytesPerSecond);
        // The template is status_downloading's text; the window gets the key too.
        const KeyedText keyed{QStringLiteral("status_downloading"), {local, speed.value, speed.unit}};
        emit comm->statusCurrent(format_text(statusTemplate, keyed.args));
        emit comm->statusCurrentKeyed(keyed);
    }

    PatcherCommunication* comm;
    QString local;
    QString statusTemplate;
    Clock::time_point start;
    qint64 total = -1;
    qint64 processed = 0;
    int lastPercent = 0;  // downloadFile has just shown 0
    bool statusShown = false;
    Clock::time_point lastStatus;
    std::function<std::optional<double>()> speedSource;
    bool pending = false;
    qint64 pendingBytes = 0;
    double pendingSeconds = 0;
};
