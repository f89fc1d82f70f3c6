#pragma once
#include <QtGlobal>

// The player's download limit over the sum of all transfers (never per connection): a token
// bucket in bytes. One read may bring more than the bucket holds (a socket buffer's worth); the
// bucket then runs into debt and stays closed until the debt is paid, so the run's average keeps
// to the limit however the bytes arrive. Plain data and a clock the caller passes in.
class TokenBucket {
public:
    // 0 (or less) is no limit. A change keeps no debt or savings from the old rate, so a new
    // limit shows at once.
    void setRate(qint64 bytesPerSecond, qint64 nowMs);
    qint64 rate() const { return bytesPerSecond; }
    // Bytes received since the last call.
    void spend(qint64 bytes);
    // Adds what the time since the last refill earned, up to a quarter second's worth.
    void refill(qint64 nowMs);
    // Whether transfers may receive now: always without a limit.
    bool open() const { return bytesPerSecond <= 0 || tokens > 0; }
    // How long until open() turns true without more spending; 0 when open.
    int msUntilOpen() const;

private:
    qint64 bytesPerSecond = 0;
    double tokens = 0;
    qint64 lastMs = 0;
    double capacity() const;
};
