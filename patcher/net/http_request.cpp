/*
 * Carries one GET through its redirects on a borrowed handle. begin() checks the URL and prepares
 * the first hop, the owner performs it, and afterHop() either prepares the next hop or settles the
 * result. While a hop runs, libcurl hands in headers, body pieces and progress; the first body
 * piece makes decide() choose whether to deliver, discard or refuse the body. A callback that
 * stops the hop first leaves the reason in a flag or in the mode, and afterHop() reads these
 * before it trusts libcurl's own code.
 */
#include "patcher/net/http_request.h"

#include <curl/curl.h>

#include <QDateTime>
#include <QStringList>
#include <QUrl>
#include <mutex>

#include "patcher/net/dns.h"

namespace {

// Large receive buffer: fewer callbacks and writes on fast links.
constexpr long RECEIVE_BUFFER = 512 * 1024;

// The time limits that libcurl enforces itself; the stall limit is checked in the progress
// callback, where it can tell a stall from a slow link.
void apply_time_limits(CURL* c, const TransferTypes::Limits& limits) {
    // The casts matter: curl_easy_setopt is variadic and reads a long here, whatever type is
    // passed.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedBytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedSeconds));
}

// The first byte of "bytes FIRST-LAST/TOTAL"; -1 for anything else.
qint64 range_start(const QByteArray& value) {
    if (!value.startsWith("bytes ")) return -1;
    const int dash = value.indexOf('-');
    bool ok = false;
    const qint64 first = value.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return dash > 6 && ok && first >= 0 ? first : -1;
}

// Other 3xx codes, such as 300 and 304, are not followed; decide() refuses them.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Static functions, because libcurl takes plain function pointers; each gets its request back
// through the user pointer set in prepareHop().
struct HttpRequest::Callbacks {
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<HttpRequest*>(user);
        const size_t n = size * count;
        QByteArray line(data, static_cast<int>(n));
        // A status line opens a new header block, so what an interim response or an earlier hop
        // left behind must not pass for this response's values.
        if (line.startsWith("HTTP/")) {
            self->contentLength = -1;
            self->rangeStart = -1;
            self->etag.clear();
            self->lastModified.clear();
            self->retryAfter.clear();
            return n;
        }
        const int colon = line.indexOf(':');
        // The blank line that ends the headers comes here too; anything but n as the return value
        // would abort the transfer.
        if (colon <= 0) return n;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            const qint64 v = value.toLongLong(&ok);
            // An unreadable or negative length counts as unknown, which puts the body under the
            // floor for unsized bodies.
            self->contentLength = ok && v >= 0 ? v : -1;
        } else if (name == "content-range") {
            self->rangeStart = range_start(value);
        } else if (name == "etag") {
            self->etag = value;
        } else if (name == "last-modified") {
            self->lastModified = value;
        } else if (name == "retry-after") {
            self->retryAfter = value;
        }
        return n;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<HttpRequest*>(user);
        const size_t n = size * count;
        if (self->checkInterrupted()) return 0;
        // The headers are complete once body data arrives, so the status and the header fields now
        // belong to the final response.
        if (self->mode == Mode::Undecided) self->decide();
        switch (self->mode) {
            case Mode::Discard:
                return n;
            // Taking fewer bytes than offered ends the hop with a write error; afterHop()
            // overlooks that code in this mode and reports the HTTP status instead.
            case Mode::Refuse:
                return 0;
            default:
                break;
        }
        // Asked before the sink gets anything: after a pause libcurl offers the same piece again,
        // and a piece already written would arrive twice.
        if (self->options.admit && !self->options.admit(static_cast<qint64>(n))) {
            // A repeated refusal keeps the first start time, so the whole hold is counted.
            if (!self->held) self->heldSince = Clock::now();
            self->held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!self->sink.write(data, static_cast<qint64>(n))) {
            self->sinkFailed = true;
            return 0;
        }
        return n;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* self = static_cast<HttpRequest*>(user);
        if (self->checkInterrupted()) return 1;
        const auto now = Clock::now();
        if (self->held) {
            self->lastChange = now;
            return 0;
        }
        // lastDl starts at -1, so the first call counts as a change even at 0 bytes. From then on,
        // waiting for a connection or for headers also runs against the stall limit.
        if (dlnow != self->lastDl) {
            self->lastDl = dlnow;
            self->lastChange = now;
        } else if (now - self->lastChange > std::chrono::milliseconds(self->options.limits.stallMs)) {
            self->stalled = true;
            return 1;
        }
        if (self->underUnsizedFloor(now, static_cast<qint64>(dlnow))) {
            self->tooSlowUnsized = true;
            return 1;
        }
        return 0;
    }
};

// Members are initialised in declaration order: options comes before caFile, which reads the
// member because opts has been moved from by then.
HttpRequest::HttpRequest(CURL* easy, Options opts, TransferTypes::Sink& sink)
    : curl(easy), options(std::move(opts)), sink(sink), caFile(options.caFile.toLocal8Bit()) {}

// held is cleared before the unpause because curl_easy_pause may call onWrite at once, and that
// may hold the request again with a new heldSince. The time held is added up to keep it out of the
// average for unsized bodies.
void HttpRequest::letGo() {
    if (held) heldFor += Clock::now() - heldSince;
    held = false;
    lastChange = Clock::now();
    curl_easy_pause(curl, CURLPAUSE_CONT);
}

// The handle outlives the request and libcurl does not copy these lists, so they are detached
// before they are freed.
HttpRequest::~HttpRequest() {
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    }
    curl_slist_free_all(pinned);
    curl_slist_free_all(requestHeaders);
}

// The answer sticks: once true it stays true until the next begin(), so afterHop() still sees it
// if the callback later says false.
bool HttpRequest::checkInterrupted() {
    if (options.interrupted && options.interrupted()) wasInterrupted = true;
    return wasInterrupted;
}

long HttpRequest::responseCode() const {
    // Stays 0 when no response has arrived.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void HttpRequest::fail(FailureKind kind, const QString& error) {
    outcome.ok = false;
    outcome.kind = kind;
    outcome.error = error;
}

// libcurl's own failures: one that never reached the server is an unreachable server (a time-out
// while connecting included), one of an established transfer a slow one.
FailureKind HttpRequest::curlKind(int code) const {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return FailureKind::Unreachable;
        // The connect limit and the low-speed limit both end with this code; the connect time, 0
        // until a connection stands, helps tell them apart.
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            return connected > 0 || responseCode() > 0 ? FailureKind::TooSlow : FailureKind::Unreachable;
        }
        default:
            return FailureKind::Other;
    }
}

void HttpRequest::failBySink() {
    const Failure why = sink.failure();
    fail(why.kind, why.detail);
}

// Called once the body of a response starts, or after a response without body.
void HttpRequest::decide() {
    const long status = responseCode();
    char* location = nullptr;
    // With redirects not followed by libcurl, this is the absolute URL it would have gone to. It
    // is null without a Location header, and such a redirect is refused.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location) {
        // The redirect's body is read to its end and dropped rather than aborted, which lets the
        // connection be reused.
        mode = Mode::Discard;
    } else if (status >= 200 && status < 300) {
        mode = Mode::Deliver;
        bodyStart = Clock::now();
        heldFor = {};
        TransferTypes::Response response;
        response.status = status;
        response.contentLength = contentLength;
        // A 200 answer to a range request carries the whole body, so a start position is passed on
        // for a 206 alone.
        response.rangeStart = status == 206 ? rangeStart : -1;
        // A weak ETag cannot bind a range request (RFC 9110, 13.1.5).
        response.validator = !etag.isEmpty() && !etag.startsWith("W/") ? etag : lastModified;
        if (!sink.beginResponse(response)) {
            sinkFailed = true;
            mode = Mode::Refuse;
        }
    } else {
        mode = Mode::Refuse;
    }
}

bool HttpRequest::begin(const QString& url) {
    outcome = {};
    outcome.httpsEveryHop = true;
    hop = 0;
    wasInterrupted = false;
    if (!curl) {
        fail(FailureKind::Other, QStringLiteral("libcurl could not be initialised"));
        return false;
    }
    return prepareHop(url);
}

bool HttpRequest::prepareHop(const QString& url) {
    outcome.finalUrl = url;
    // hop counts the redirects taken so far. With a limit of 5, hops 0 to 5 may run, six requests
    // in all, and a sixth redirect fails.
    if (hop > TransferTypes::maxRedirects) {
        fail(FailureKind::Other, QStringLiteral("too many redirects"));
        return false;
    }
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        fail(FailureKind::Other, QStringLiteral("unsupported scheme in %1").arg(url));
        return false;
    }
    // One plain hop clears this for the whole request, even if later hops use https.
    if (scheme != QLatin1String("https")) outcome.httpsEveryHop = false;
    if (!u.isValid() || u.host().isEmpty()) {
        fail(FailureKind::Other, QStringLiteral("invalid URL %1").arg(url));
        return false;
    }
    // The encoded form is the one that also stands in encodedUrl; the pin below works only if host
    // and port match what libcurl connects to.
    const QString host = u.host(QUrl::FullyEncoded);
    const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);

    // The handle may still point at the previous hop's list, so it lets go before the list is
    // freed.
    curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(pinned);
    pinned = nullptr;
    if (!dns::is_ip_literal(host)) {
        // Blocks until the lookup ends. The lambda records an interruption in wasInterrupted,
        // which then tells it apart from a name that does not resolve.
        const dns::Lookup lookup = dns::resolve(host, port, [this] { return checkInterrupted(); });
        if (!lookup.ok) {
            outcome.interrupted = wasInterrupted;
            fail(wasInterrupted ? FailureKind::Interrupted : FailureKind::Unreachable,
                 QStringLiteral("cannot resolve %1: %2").arg(host, lookup.error));
            return false;
        }
        QStringList addrs;
        // Brackets keep the colons inside an IPv6 address apart from those that separate the
        // fields of the entry.
        for (const QString& a : lookup.addresses)
            addrs << (a.contains(QLatin1Char(':')) ? QLatin1Char('[') + a + QLatin1Char(']') : a);
        // For host h on port 443 with addresses A and B, the entries are "-h:443" and "h:443:A,B";
        // libcurl then connects without a lookup of its own.
        const QString hostPort = host + QLatin1Char(':') + QString::number(port);
        // The same name may have been pinned by an earlier request: replace it.
        pinned = curl_slist_append(pinned, ("-" + hostPort).toUtf8().constData());
        pinned = curl_slist_append(
            pinned, (hostPort + QLatin1Char(':') + addrs.join(QLatin1Char(','))).toUtf8().constData());
    }
    encodedUrl = u.toEncoded();

    // Back to libcurl's defaults (its CA store among them); open connections stay for reuse.
    CURL* c = curl;
    // The reset drops the options of the hop before, so everything the request needs is set again
    // below, on every hop.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    apply_time_limits(c, options.limits);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name. Pinning changes the address alone, so
    // the name checked is still the URL's.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!caFile.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    // HTTP/2 is offered over TLS only; waiting on a plain connection would just serialise.
    if (options.preferMultiplexing && scheme == QLatin1String("https"))
        curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Callbacks::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Callbacks::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Callbacks::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // Without this libcurl would not call onProgress, and neither a stall nor an interruption
    // during silence would be noticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned);
    curl_easy_setopt(c, CURLOPT_URL, encodedUrl.constData());
    // Must follow the reset, which would wipe the range and its header.
    applyResume();

    mode = Mode::Undecided;
    contentLength = -1;
    sinkFailed = false;
    stalled = false;
    tooSlowUnsized = false;
    lastDl = -1;
    lastChange = Clock::now();
    errorBuffer[0] = 0;
    return true;
}

bool HttpRequest::underUnsizedFloor(Clock::time_point now, qint64 received) const {
    // Applies to a body being delivered whose length is unknown; a minimum of 0 or less turns it
    // off.
    if (mode != Mode::Deliver || contentLength >= 0 || options.limits.unsizedMinBytes <= 0) return false;
    // Finished holds are subtracted here; during a hold onProgress returns before it asks. With a
    // minimum of 1000 bytes/s and 30 s, a body 50 s old that was held for 10 s needs 40000 bytes.
    const double seconds = std::chrono::duration<double>(now - bodyStart - heldFor).count();
    if (seconds <= options.limits.lowSpeedSeconds) return false;
    return static_cast<double>(received) < seconds * options.limits.unsizedMinBytes;
}

void HttpRequest::applyResume() {
    const TransferTypes::Resume& resume = options.resume;
    if (!resume.requested()) return;
    // A start of 5000 gives "5000-", everything from that byte on. If-Range makes the server send
    // the whole body instead when the validator no longer matches.
    rangeText = QByteArray::number(resume.from) + '-';
    curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.constData());
    // Built once and kept for later hops; appending on each hop would repeat the header.
    if (!requestHeaders)
        requestHeaders = curl_slist_append(nullptr, ("If-Range: " + resume.validator).constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, requestHeaders);
}

bool HttpRequest::afterHop(int code) {
    const auto rc = static_cast<CURLcode>(code);
    outcome.status = responseCode();
    // The flags come before rc, because a stop by a callback reaches here as a mere write or abort
    // error. An interruption outranks everything, even a hop that completed.
    if (wasInterrupted) {
        outcome.interrupted = true;
        fail(FailureKind::Interrupted, QStringLiteral("interrupted"));
        return false;
    }
    if (sinkFailed) {
        failBySink();
        return false;
    }
    if (stalled) {
        fail(FailureKind::TooSlow,
             QStringLiteral("no data received for %1 s").arg(options.limits.stallMs / 1000.0));
        return false;
    }
    if (tooSlowUnsized) {
        fail(FailureKind::TooSlow,
             QStringLiteral("a body without Content-Length averaged under %1 KiB/s after %2 s")
                 .arg(options.limits.unsizedMinBytes / 1024)
                 .arg(options.limits.lowSpeedSeconds));
        return false;
    }
    if (rc != CURLE_OK && mode != Mode::Refuse) {
        QString error = QString::fromUtf8(curl_easy_strerror(rc));
        if (errorBuffer[0]) error += QStringLiteral(" (%1)").arg(QString::fromUtf8(errorBuffer));
        fail(curlKind(code), error);
        return false;
    }
    if (mode == Mode::Undecided) decide();  // a response without a body
    if (mode == Mode::Discard) {
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        ++hop;
        // The URL belongs to the handle, which prepareHop() resets, so it is copied into a QString
        // first. It is not null: decide() chose Discard because it was there.
        return prepareHop(QString::fromUtf8(location));
    }
    // Reached when decide() ran just above and the sink turned down a response without a body.
    if (sinkFailed) {
        failBySink();
        return false;
    }
    if (mode == Mode::Refuse) {
        const long status = outcome.status;
        const bool busy = status == 503 || status == 429;
        fail(status == 404 || status == 410 ? FailureKind::NotFound
             : busy                         ? FailureKind::Busy
                                            : FailureKind::Refused,
             QStringLiteral("HTTP status %1").arg(status));
        if (busy && !retryAfter.isEmpty()) {
            // The current time is passed along because the header may hold a date instead of
            // seconds. A negative result leaves the error text as it is.
            outcome.retryAfterMs =
                TransferTypes::retryAfterMs(retryAfter, QDateTime::currentSecsSinceEpoch());
            if (outcome.retryAfterMs >= 0)
                outcome.error += QStringLiteral(" (Retry-After: %1)").arg(QString::fromLatin1(retryAfter));
        }
        return false;
    }
    outcome.ok = true;
    outcome.error.clear();
    return false;
}

void curl_global_once() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it is through.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
