#pragma once
#include <QDate>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "config/translations.h"
#include "patcher/net/failure.h"

// The arithmetic behind what the window shows of a run with several transfers at once, kept
// apart from the transfers so it can be checked on its own.

// The total bar, weighted by bytes: each queued file counts with its size once one is known
// (the signed size, a delta's declared size, the Content-Length as it arrives; the latest wins),
// a file of unknown size with the mean of the known ones. A file counts its received bytes
// only while its size is known, and counts whole once installed.
class QueueBytes {
public:
    explicit QueueBytes(int files);

    void setSize(int file, qint64 bytes);
    // The bytes of the file's body received so far; a try that starts over sets fewer.
    void setReceived(int file, qint64 bytes);
    void setInstalled(int file);

    // The bytes done and the total, once every file's size is known; nothing before.
    std::optional<std::pair<qint64, qint64>> doneOfTotal() const;

    // 0 to 100, never below an earlier answer (a size learnt late may shrink the share done),
    // and 100 only once every file is installed.
    int percent();

private:
    std::vector<qint64> size;  // -1: not known
    std::vector<qint64> received;
    std::vector<bool> installed;
    int installedCount = 0;
    int shown = 0;
};

// The run's speed: the bytes of every transfer over a sliding window of a few seconds. Each
// transfer adds only the bytes it received itself, so a try that continues a part does not
// count the part again.
class RunSpeed {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds WINDOW{3000};

    // `start`: when the run began waiting for bytes; the first seconds divide by the time since.
    explicit RunSpeed(Clock::time_point start) : start(start) {}

    void add(qint64 bytes, Clock::time_point now);
    // Bytes per second over the window ending at `now`; nothing before any time has passed.
    std::optional<double> bytesPerSecond(Clock::time_point now);
    // A pause of this length just ended: the window reads as it did when the pause began.
    void skip(Clock::duration pause);

private:
    void forget(Clock::time_point now);
    Clock::time_point start;
    std::deque<std::pair<Clock::time_point, qint64>> samples;
    qint64 inWindow = 0;
};

// Whether the window should say the server is not answering yet: once per silence, after
// SILENCE without a byte since the transfer began or since its last byte.
class SilenceWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds SILENCE{5000};

    void start(Clock::time_point now);
    // A byte arrived; true when the window said the server was silent and should say otherwise.
    bool heard(Clock::time_point now);
    // True once when the silence has lasted long enough to be told.
    bool due(Clock::time_point now);
    // The transfer ended; true when the window still says the server is silent.
    bool stop();

private:
    bool watching = false;
    bool told = false;
    Clock::time_point last;
};

// A speed as shown: whole numbers of B/s and KB/s, MB/s with at most one decimal.
struct SpeedText {
    QString value;
    QString unit;  // "B", "KB" or "MB"
};
SpeedText speed_text(double bytesPerSecond);

// "1.2 of 3.4 GB": what is done of a total, both in the total's unit (KB, MB or GB) with one
// decimal at most, cut rather than rounded so the part done never reads as the total too early.
KeyedText bytes_of_total(qint64 done, qint64 total);

// A run that cannot fit, said before its first byte: "the update needs 1.3 GB, 1.2 GB free". The
// need is rounded up and the free space cut down, so the two never read as enough.
KeyedText room_sentence(qint64 needed, qint64 free);

// The time a run has left: its bytes left over its speed, the speed smoothed (exponentially,
// over about SMOOTHING) so the words do not jump with each second's rate.
class TimeLeft {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds SMOOTHING{10};

    void addSpeed(double bytesPerSecond, Clock::time_point now);
    // Seconds for `bytesLeft`; nothing while no speed is known or the run stands still.
    std::optional<double> seconds(qint64 bytesLeft) const;
    // A pause of this length just ended: it weighs nothing in the smoothing.
    void skip(Clock::duration pause) { last += pause; }

private:
    std::optional<double> speed;
    Clock::time_point last;
};

// "less than a minute left", "5 min left", "2 h 10 min left": whole minutes, rounded up.
KeyedText time_left_text(double seconds);
// What the total line adds while the run's size is known: "1.2 of 3.4 GB · 5 min left".
KeyedText left_line(qint64 done, qint64 total, std::optional<double> secondsLeft);

// The catalogue key of the kind's short wording ("too slow"): why a try failed, in the words a
// player is told.
QString reason_key(FailureKind kind);
// "pack/a.epk could not be installed: not found on the server."
KeyedText abort_sentence(const QString& file, FailureKind kind);
// Why the patch list could not be used, as the sentence a player is told: the kind of its failed
// download (none when a body came), and whether the body that came is a web page (a network's
// login page answers every address with one).
QString list_failure_key(std::optional<FailureKind> fetch, bool webPage);
bool looks_like_web_page(const QByteArray& body);
// "Retrying (2 of 5)… pack/a.epk: too slow"
KeyedText retry_line(int attempt, int attempts, const QString& file, FailureKind kind);

// "Server busy, retrying in 3 s…": a busy server's wait, in whole seconds still to go.
KeyedText busy_line(long long seconds);

// What a completed run leaves installed: a keyed edition's signed release and the day it was
// checked, otherwise the patch list's version.
KeyedText installed_release_text(std::optional<qint64> release, int listVersion, const QDate& checked);

// The start button's tooltip: the catalogue's, with the button's name in front when the text
// does not already name it, so "Press 'Start'" points at the right button in every language.
QString start_tooltip(const QString& buttonName, const QString& tooltip);
