#pragma once
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "patcher/net/failure.h"

// What a GET asks for and what it gives, for the TransferEngine and the HttpRequest under it:
// limits, a request for the rest of a body, the final response, the sink its body goes to, the
// result.
struct TransferTypes {
    struct Limits {
        int connectMs = 15000;
        int stallMs = 30000;  // no body byte for this long fails the transfer
        // A transfer averaging under lowSpeedBytes per second for lowSpeedSeconds fails: a
        // drip of a byte a second never trips the stall limit but would hold the run for days.
        int lowSpeedBytes = 1024;
        int lowSpeedSeconds = 60;
        // A body without Content-Length has no end but the unsigned size bound (16 GiB), which
        // 1 KiB/s would take half a year to reach: past lowSpeedSeconds, such a body's try fails
        // once it averages under this many bytes per second (time held back by the player's
        // speed limit not counted), so a try of it ends within 16 GiB / 256 KiB/s, about 18 h.
        int unsizedMinBytes = 256 * 1024;
    };

    // A request for the rest of a body, from byte `from` on, bound to the validator of the
    // response that brought the first part (If-Range): a changed file comes whole instead.
    struct Resume {
        qint64 from = 0;
        QByteArray validator;
        bool requested() const { return from > 0 && !validator.isEmpty(); }
    };

    // What the final response says of its body.
    struct Response {
        long status = 0;
        qint64 contentLength = -1;  // -1 when the header is absent or not an integer
        qint64 rangeStart = -1;     // a 206's first byte (Content-Range), -1 when none
        // The strong ETag, else Last-Modified; empty when neither: a later range request
        // cannot be bound to this body.
        QByteArray validator;
    };

    // Receives the body of the final response, only when its status is 2xx.
    class Sink {
    public:
        virtual ~Sink() = default;
        // contentLength is -1 when the header is absent or not an integer.
        virtual bool begin(qint64 contentLength) = 0;
        // Called instead of begin by the transfer; a sink that continues a part overrides it.
        virtual bool beginResponse(const Response& response) { return begin(response.contentLength); }
        virtual bool write(const char* data, qint64 size) = 0;
        // Why begin or write refused.
        virtual Failure failure() const = 0;
    };

    struct Result {
        bool ok = false;
        bool interrupted = false;
        long status = 0;   // of the last response, 0 when none arrived
        QString finalUrl;  // the URL after redirects
        // The URL asked for and every redirect hop were https. One plain hop lets whoever
        // answers it send the request anywhere, an https host of their own included.
        bool httpsEveryHop = false;
        QString error;
        FailureKind kind = FailureKind::Other;  // with `error`, why it failed
        long long retryAfterMs = -1;            // a refusal's Retry-After, -1 when none
        bool multiplexed = false;               // the last response came over HTTP/2 (or later): a stream
        Failure failure() const { return {kind, error, retryAfterMs}; }
    };

    // How a response answers a request that may continue a part: its body follows the part
    // (or is the whole body of a fresh request), replaces the part (the server ignored the
    // range, or the file changed), or cannot be taken (a range that does not follow the part).
    struct ResumeAnswer {
        enum Kind { Append, Restart, Refuse } kind = Append;
        QString refusal;  // why, for Refuse
    };
    static ResumeAnswer answer(const Resume& resume, const Response& response);
    // Whether a failed try left a part that the next try may continue: only a body cut short
    // (not a refused, interrupted or complete one) whose response had a validator.
    static bool keepsPart(const Result& result, bool accepted, const QByteArray& validator);

    // A Retry-After value (delay-seconds or an HTTP-date) as milliseconds from `nowSeconds` (Unix
    // time); a date already past is 0; -1 for anything else. Bounded to a day: the caller caps it.
    static long long retryAfterMs(const QByteArray& value, long long nowSeconds);

    static constexpr int maxRedirects = 10;
};
