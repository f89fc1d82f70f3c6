#pragma once
#include <QString>
#include <chrono>
#include <functional>

#include "patcher/net/transfer_types.h"

typedef void CURL;

// One GET and its redirect hops on an easy handle that it borrows. The per-request rules live
// here once, for every request of the TransferEngine: only http
// and https, every hop's host looked up through dns::resolve, time-outs, the CA seam, the
// interruption flag, the body handed to the sink only for a 2xx final response.
// Whoever owns the handle performs each hop (curl_easy_perform, or a multi handle).
class HttpRequest {
public:
    struct Options {
        TransferTypes::Limits limits;
        QString caFile;
        std::function<bool()> interrupted;
        // Waits for a multiplexed HTTP/2 connection instead of opening another (multi handle only).
        bool preferMultiplexing = false;
        // Asks only for the rest of a body received in part before.
        TransferTypes::Resume resume;
        // The player's speed limit: asked before each piece of the body goes to the sink; false
        // holds the request back (libcurl keeps the piece) until the owner lets it go.
        std::function<bool(qint64 bytes)> admit;
    };

    HttpRequest(CURL* easy, Options options, TransferTypes::Sink& sink);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Prepares the handle for the first hop; false when the request ends before any traffic
    // (result() then says why).
    bool begin(const QString& url);
    // After the owner performed the prepared hop with libcurl's code `rc`: true when the handle is
    // prepared for one more hop (a redirect), false when result() is final.
    bool afterHop(int rc);

    const TransferTypes::Result& result() const { return outcome; }

    // Held back by the speed limit (admit said no): silence is then the launcher's own doing,
    // so the stall limit starts counting again only when the owner lets the request go.
    bool heldBack() const { return held; }
    void letGo();

private:
    using Clock = std::chrono::steady_clock;
    enum class Mode { Undecided, Deliver, Discard, Refuse };

    bool prepareHop(const QString& url);
    // Range and If-Range on the prepared hop, when the request continues a part.
    void applyResume();
    bool checkInterrupted();
    long responseCode() const;
    void decide();
    void fail(FailureKind kind, const QString& error);
    void failBySink();
    FailureKind curlKind(int code) const;

    struct Callbacks;  // libcurl's callbacks, defined beside their types
    friend struct Callbacks;

    CURL* curl;
    Options options;
    TransferTypes::Sink& sink;
    TransferTypes::Result outcome;
    int hop = 0;
    struct curl_slist* pinned = nullptr;
    QByteArray encodedUrl;
    QByteArray caFile;
    char errorBuffer[256] = {};

    struct curl_slist* requestHeaders = nullptr;
    QByteArray rangeText;

    // Per response (a hop may see interim 1xx responses first).
    qint64 contentLength = -1;
    qint64 rangeStart = -1;
    QByteArray etag, lastModified;
    QByteArray retryAfter;
    // Per hop.
    Mode mode = Mode::Undecided;
    bool sinkFailed = false;
    bool wasInterrupted = false;
    bool stalled = false;
    bool held = false;
    qint64 lastDl = -1;
    Clock::time_point lastChange;
    // The body's own time, for the floor on a body without Content-Length.
    bool underUnsizedFloor(Clock::time_point now, qint64 received) const;
    bool tooSlowUnsized = false;
    Clock::time_point bodyStart;
    Clock::time_point heldSince;
    Clock::duration heldFor{};
};

// libcurl's process-wide initialisation, done once before the first handle.
void curl_global_once();
