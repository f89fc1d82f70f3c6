/*
 * Turns byte counts, clock times and failure kinds into the figures and keyed texts a run shows.
 * Nothing here reads a clock: callers pass the time in, and it must not run backwards between
 * calls on one object. The classes keep plain state without locks, while the free functions depend
 * on their arguments alone. RunSpeed and TimeLeft both hold time points, so a pause has to be
 * passed to the skip() of each. The pair from QueueBytes::doneOfTotal() and the seconds from
 * TimeLeft have the form left_line() takes.
 */
#include "patcher/run/run_report.h"

#include <algorithm>
#include <cmath>
#include <utility>

QueueBytes::QueueBytes(int files)
    : size(static_cast<std::size_t>(files), -1),
      received(static_cast<std::size_t>(files), 0),
      installed(static_cast<std::size_t>(files), false) {}

void QueueBytes::setSize(int file, qint64 bytes) {
    size[static_cast<std::size_t>(file)] = bytes >= 0 ? bytes : -1;
}

void QueueBytes::setReceived(int file, qint64 bytes) {
    received[static_cast<std::size_t>(file)] = std::max<qint64>(0, bytes);
}

void QueueBytes::setInstalled(int file) {
    // Counting a file twice would let installedCount reach the number of files early, and
    // percent() would answer 100 with files still to install.
    if (installed[static_cast<std::size_t>(file)]) return;
    installed[static_cast<std::size_t>(file)] = true;
    ++installedCount;
}

std::optional<std::pair<qint64, qint64>> QueueBytes::doneOfTotal() const {
    qint64 done = 0, total = 0;
    for (std::size_t i = 0; i < size.size(); ++i) {
        if (size[i] < 0) return std::nullopt;
        total += size[i];
        // An installed file counts whole even if fewer bytes were received. The cap keeps a body
        // longer than its known size from pushing done past total.
        done += installed[i] ? size[i] : std::min(size[i], received[i]);
    }
    return std::make_pair(done, total);
}

int QueueBytes::percent() {
    const std::size_t files = size.size();
    // An empty queue answers 100 here, so the division below never meets a total of zero.
    if (installedCount == static_cast<int>(files)) return shown = 100;
    double known = 0;
    int knownCount = 0;
    for (qint64 s : size)
        if (s >= 0) {
            known += static_cast<double>(s);
            ++knownCount;
        }
    // An empty file weighs as little as a byte: installing it still moves the bar a little.
    const double unknownWeight = knownCount > 0 ? std::max(1.0, known / knownCount) : 1.0;
    // Sizes 300, 100 and unknown weigh 300, 100 and 200. With the first installed and 50 bytes of
    // the second received, the share is 350 / 600, shown as 58.
    double total = 0;
    double done = 0;
    for (std::size_t i = 0; i < files; ++i) {
        const double weight = size[i] >= 0 ? std::max(1.0, static_cast<double>(size[i])) : unknownWeight;
        total += weight;
        if (installed[i])
            done += weight;
        else if (size[i] >= 0)
            done += std::min(weight, static_cast<double>(received[i]));
    }
    // Every byte may have arrived while files still wait to be installed, hence the cap at 99.
    const int now = std::min(99, static_cast<int>(std::floor(done / total * 100.0)));
    shown = std::max(shown, now);
    return shown;
}

void RunSpeed::add(qint64 bytes, Clock::time_point now) {
    if (bytes <= 0) return;
    samples.emplace_back(now, bytes);
    inWindow += bytes;
    forget(now);
}

void RunSpeed::forget(Clock::time_point now) {
    // Samples lie in order of time, so the loop can stop at the first one young enough. One
    // exactly WINDOW old is dropped too.
    while (!samples.empty() && samples.front().first <= now - WINDOW) {
        inWindow -= samples.front().second;
        samples.pop_front();
    }
}

std::optional<double> RunSpeed::bytesPerSecond(Clock::time_point now) {
    forget(now);
    // One second after the start, 2000 bytes read as 2000 per second; dividing by the full window
    // would show a third of that.
    const auto span = std::min<Clock::duration>(WINDOW, now - start);
    const double seconds = std::chrono::duration<double>(span).count();
    if (!(seconds > 0)) return std::nullopt;
    return static_cast<double>(inWindow) / seconds;
}

void RunSpeed::skip(Clock::duration pause) {
    start += pause;
    // Start and samples move together, so each sample keeps its age. Left where they were, the
    // samples would drop out of the window after a long pause.
    for (auto& sample : samples) sample.first += pause;
}

void SilenceWatch::start(Clock::time_point now) {
    watching = true;
    told = false;
    last = now;
}

bool SilenceWatch::heard(Clock::time_point now) {
    last = now;
    // Reads and clears the flag in one step, so the next silence can be told again.
    return std::exchange(told, false);
}

bool SilenceWatch::due(Clock::time_point now) {
    if (!watching || told || now - last < SILENCE) return false;
    // Sets the flag as it answers, so repeated polls during the same silence get false.
    return told = true;
}

bool SilenceWatch::stop() {
    watching = false;
    return std::exchange(told, false);
}

SpeedText speed_text(double bytesPerSecond) {
    double value = std::max(0.0, bytesPerSecond);
    // The bound is inclusive: 1024 reads "1024 B", and 1536 reads "1 KB".
    if (value <= 1024) return {QString::number(std::floor(value), 'f', 0), QStringLiteral("B")};
    value /= 1024;
    if (value <= 1024) return {QString::number(std::floor(value), 'f', 0), QStringLiteral("KB")};
    value /= 1024;
    // One decimal, cut rather than rounded up as the smaller units are; "2", not "2.0".
    QString shown = QString::number(std::floor(value * 10) / 10, 'f', 1);
    if (shown.endsWith(QLatin1String(".0"))) shown.chop(2);
    return {shown, QStringLiteral("MB")};
}

namespace {
// The largest unit that `largest` fills at least once, so every size of one sentence reads in it.
std::pair<double, QString> size_unit(qint64 largest) {
    if (largest >= 1024LL * 1024 * 1024) return {1024.0 * 1024 * 1024, QStringLiteral("GB")};
    if (largest >= 1024 * 1024) return {1024.0 * 1024, QStringLiteral("MB")};
    // KB is the smallest unit here: 500 bytes read "0.4 KB" cut down and "0.5 KB" rounded up.
    return {1024.0, QStringLiteral("KB")};
}

// One decimal, "2" rather than "2.0"; cut down unless `roundUp`.
QString in_unit(qint64 bytes, double unit, bool roundUp) {
    // Rounding happens on whole tenths, before formatting, so the formatter has no further digit
    // to round: 1.28 gives 12.8 tenths, then 1.2 or 1.3.
    const double tenths = static_cast<double>(std::max<qint64>(0, bytes)) / unit * 10;
    QString text = QString::number((roundUp ? std::ceil(tenths) : std::floor(tenths)) / 10, 'f', 1);
    if (text.endsWith(QLatin1String(".0"))) text.chop(2);
    return text;
}

QString size_text(qint64 bytes, bool roundUp) {
    const auto [unit, name] = size_unit(bytes);
    return in_unit(bytes, unit, roundUp) + QLatin1Char(' ') + name;
}
}  // namespace

KeyedText bytes_of_total(qint64 done, qint64 total) {
    // The total picks the unit for both: 512 MB done of 2 GB reads 0.5 and 2, in GB.
    const auto [unit, name] = size_unit(total);
    return {QStringLiteral("bytes_of_total"),
            {in_unit(std::min(done, total), unit, false), in_unit(total, unit, false), name}};
}

KeyedText room_sentence(qint64 needed, qint64 free) {
    // Each size picks its own unit, so a need in GB may stand beside free space in MB.
    return {QStringLiteral("msg_error_room"), {size_text(needed, true), size_text(free, false)}};
}

void TimeLeft::addSpeed(double bytesPerSecond, Clock::time_point now) {
    // Written as a negation so that NaN is refused along with negative speeds. Zero passes, and
    // pulls the average down while nothing arrives.
    if (!(bytesPerSecond >= 0)) return;
    if (!speed) {
        // The first speed is taken as it is; smoothing up from zero would make the time left far
        // too long at first.
        speed = bytesPerSecond;
    } else {
        const double seconds = std::chrono::duration<double>(now - last).count();
        // The weight follows the time elapsed, so uneven calls smooth alike. One second after a
        // speed of 1000, a speed of 2000 weighs about 0.095 and gives about 1095.
        const double weight =
            1.0 - std::exp(-std::max(0.0, seconds) / static_cast<double>(SMOOTHING.count()));
        *speed += weight * (bytesPerSecond - *speed);
    }
    last = now;
}

std::optional<double> TimeLeft::seconds(qint64 bytesLeft) const {
    if (!speed || !(*speed > 0)) return std::nullopt;
    return static_cast<double>(std::max<qint64>(0, bytesLeft)) / *speed;
}

KeyedText time_left_text(double seconds) {
    if (seconds < 60) return {QStringLiteral("time_left_short"), {}};
    // Rounded before the unit is chosen: 3541 seconds become 60 minutes and read as 1 h 0 min,
    // never as 60 min.
    const qint64 minutes = static_cast<qint64>(std::ceil(seconds / 60));
    if (minutes < 60) return {QStringLiteral("time_left_minutes"), {minutes}};
    return {QStringLiteral("time_left_hours"), {minutes / 60, minutes % 60}};
}

KeyedText left_line(qint64 done, qint64 total, std::optional<double> secondsLeft) {
    const QVariant bytes = QVariant::fromValue(bytes_of_total(done, total));
    if (!secondsLeft) return bytes_of_total(done, total);
    return {QStringLiteral("status_left"), {bytes, QVariant::fromValue(time_left_text(*secondsLeft))}};
}

QString reason_key(FailureKind kind) {
    // What a player is told of each kind; a failure that cannot be mended by them reads "other".
    switch (kind) {
        case FailureKind::NotFound:
            return QStringLiteral("reason_not_found");
        case FailureKind::Refused:
            return QStringLiteral("reason_refused");
        case FailureKind::Busy:
            return QStringLiteral("reason_busy");
        case FailureKind::TooSlow:
            return QStringLiteral("reason_too_slow");
        case FailureKind::Unreachable:
            return QStringLiteral("reason_unreachable");
        case FailureKind::NoRoom:
            return QStringLiteral("reason_no_room");
        case FailureKind::InUse:
            return QStringLiteral("reason_in_use");
        case FailureKind::Mismatch:
        case FailureKind::CannotUnpack:
        case FailureKind::TooLarge:
            return QStringLiteral("reason_not_verified");
        case FailureKind::Interrupted:
        // Named rather than left to a default, so a compiler that checks switches can point out a
        // kind added later.
        case FailureKind::Other:
            break;
    }
    return QStringLiteral("reason_other");
}

QString list_failure_key(std::optional<FailureKind> fetch, bool webPage) {
    // An empty `fetch` equals no kind, so a body that did come passes both of these tests.
    if (fetch == FailureKind::Unreachable) return QStringLiteral("msg_error_unreachable");
    if (fetch == FailureKind::TooSlow) return QStringLiteral("msg_error_no_answer");
    if (!fetch && webPage) return QStringLiteral("msg_error_not_patchlist");
    return QStringLiteral("msg_error_patchlist");
}

bool looks_like_web_page(const QByteArray& body) {
    // A list's first entry is a file name, and no Windows name holds '<'.
    const QByteArray text = body.startsWith("\xEF\xBB\xBF") ? body.mid(3) : body;
    // The first character that is not blank decides. The byte order mark is cut off beforehand, or
    // its first byte would be taken for that character. An empty or blank body is no web page.
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '<';
    }
    return false;
}

KeyedText abort_sentence(const QString& file, FailureKind kind) {
    // The reason goes in as a keyed text of its own, not as finished words.
    return {QStringLiteral("msg_abort_file"), {file, QVariant::fromValue(KeyedText{reason_key(kind), {}})}};
}

KeyedText retry_line(int attempt, int attempts, const QString& file, FailureKind kind) {
    return {QStringLiteral("status_retrying"),
            {attempt, attempts, file, QVariant::fromValue(KeyedText{reason_key(kind), {}})}};
}

KeyedText busy_line(long long seconds) {
    return {QStringLiteral("status_busy_retry"), {seconds}};
}

KeyedText installed_release_text(std::optional<qint64> release, int listVersion, const QDate& checked) {
    if (release) return {QStringLiteral("version_release"), {*release, checked.toString(Qt::ISODate)}};
    return {QStringLiteral("version_list"), {listVersion}};
}

QString start_tooltip(const QString& buttonName, const QString& tooltip) {
    // A button "Play" with the tooltip "Press 'Start'" gives "Play: Press 'Start'"; a tooltip
    // holding "play" in any case stays unchanged.
    if (buttonName.isEmpty() || tooltip.contains(buttonName, Qt::CaseInsensitive)) return tooltip;
    return QStringLiteral("%1: %2").arg(buttonName, tooltip);
}
