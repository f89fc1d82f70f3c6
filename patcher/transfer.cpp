/*
 * Fetches an http or https URL over a reusable libcurl handle and hands the body of the final 2xx
 * response to a sink. get() performs one request per hop, pinning each host name to the addresses
 * dns::resolve found for it. During a hop the callbacks classify the response, pass on its body
 * and leave flags in Impl; afterwards get() turns those flags into the next hop or the result.
 */
#include "patcher/transfer.h"

#include <curl/curl.h>

#include <QUrl>
#include <chrono>
#include <mutex>

#include "patcher/dns.h"

namespace {

using Clock = std::chrono::steady_clock;

// Large receive buffer: fewer callbacks and writes on fast links.
constexpr long RECEIVE_BUFFER = 512 * 1024;

// call_once lets the first Transfer set up libcurl for the process, even when several threads
// create one together.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The callbacks get this object as their user pointer and leave here what get() reads afterwards.
// wasInterrupted lasts for a whole get(); the mode and the other flags start afresh at each hop.
struct Transfer::Impl {
    CURL* curl = nullptr;
    std::function<bool()> interrupted;
    Limits limits;
    QString caFile;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Per response (a hop may see interim 1xx responses first).
    qint64 contentLength = -1;
    // Per hop.
    enum class Mode { Undecided, Deliver, Discard, Refuse } mode = Mode::Undecided;
    Sink* sink = nullptr;
    bool sinkFailed = false;
    bool wasInterrupted = false;
    bool stalled = false;
    curl_off_t lastDl = -1;
    Clock::time_point lastChange;

    bool checkInterrupted() {
        if (interrupted && interrupted()) wasInterrupted = true;
        return wasInterrupted;
    }

    // libcurl calls this once per header line, the status line included. A new status line clears
    // the length, so one from an interim response cannot pass for the final one's. A negative or
    // unreadable value gives -1. Any return other than n would end the transfer.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        QByteArray line(data, static_cast<int>(n));
        if (line.startsWith("HTTP/")) {
            self->contentLength = -1;
        } else {
            int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
                bool ok = false;
                qint64 v = line.mid(colon + 1).trimmed().toLongLong(&ok);
                self->contentLength = ok && v >= 0 ? v : -1;
            }
        }
        return n;
    }

    // The first body chunk of a hop settles the mode, as status and headers are known by then.
    // Returning 0 for a non-empty chunk makes libcurl fail with a write error, which is how an
    // interruption, a refusal or a failing sink stops the transfer. A redirect's body is read and
    // dropped, so the connection can be reused.
    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        if (self->checkInterrupted()) return 0;
        if (self->mode == Mode::Undecided) self->decide();
        switch (self->mode) {
            case Mode::Discard:
                return n;
            case Mode::Refuse:
                return 0;
            default:
                break;
        }
        if (!self->sink->write(data, static_cast<qint64>(n))) {
            self->sinkFailed = true;
            return 0;
        }
        return n;
    }

    // Runs even while no data flows, so it notices both interruption and silence. lastDl starts at
    // -1, so the first call counts as a change and starts the clock. With stallMs 30000, a count
    // that stays at 5000 bytes for more than 30 s returns 1, which aborts the transfer.
    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        if (self->checkInterrupted()) return 1;
        const auto now = Clock::now();
        if (dlnow != self->lastDl) {
            self->lastDl = dlnow;
            self->lastChange = now;
        } else if (now - self->lastChange > std::chrono::milliseconds(self->limits.stallMs)) {
            self->stalled = true;
            return 1;
        }
        return 0;
    }

    long responseCode() const {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // Called once the body of a response starts, or after a response without body.
    void decide() {
        const long status = responseCode();
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // libcurl gives the target as an absolute URL, or null without a Location header; a 302
        // without one therefore ends in Refuse.
        if (is_redirect(status) && location) {
            mode = Mode::Discard;
        } else if (status >= 200 && status < 300) {
            mode = Mode::Deliver;
            if (!sink->begin(contentLength)) {
                sinkFailed = true;
                mode = Mode::Refuse;
            }
        } else {
            mode = Mode::Refuse;
        }
    }
};

Transfer::Transfer(std::function<bool()> interrupted) : d(std::make_unique<Impl>()) {
    init_curl();
    d->interrupted = std::move(interrupted);
    d->curl = curl_easy_init();
}

Transfer::~Transfer() {
    if (d->curl) curl_easy_cleanup(d->curl);
}

void Transfer::setLimits(const Limits& limits) {
    d->limits = limits;
}
void Transfer::setCaFile(const QString& path) {
    d->caFile = path;
}

Transfer::Result Transfer::get(const QString& startUrl, Sink& sink) {
    Result result;
    CURL* c = d->curl;
    if (!c) {
        result.error = QStringLiteral("libcurl could not be initialised");
        return result;
    }
    const QByteArray caFile = d->caFile.toLocal8Bit();
    // Back to libcurl's defaults (its CA store among them); open connections stay for reuse.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The loop below follows redirects; libcurl would go on to the next host without our lookup.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d->limits.connectMs));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!caFile.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, d->errorBuffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, d.get());
    // libcurl calls the progress function only with this at 0; without it neither the stall limit
    // nor an interruption during silence would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    d->sink = &sink;
    d->wasInterrupted = false;
    QString url = startUrl;
    result.httpsEveryHop = true;
    for (int hop = 0;; ++hop) {
        result.finalUrl = url;
        // Hop 0 is the URL asked for, so with maxRedirects 10 up to 11 requests go out and the
        // eleventh redirect fails.
        if (hop > maxRedirects) {
            result.error = QStringLiteral("too many redirects");
            return result;
        }
        const QUrl u(url, QUrl::StrictMode);
        const QString scheme = u.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            result.error = QStringLiteral("unsupported scheme in %1").arg(url);
            return result;
        }
        if (scheme != QLatin1String("https")) result.httpsEveryHop = false;
        if (!u.isValid() || u.host().isEmpty()) {
            result.error = QStringLiteral("invalid URL %1").arg(url);
            return result;
        }
        // The encoded form turns an international name into ASCII, as in the URL given to libcurl,
        // so the pin below matches it.
        const QString host = u.host(QUrl::FullyEncoded);
        const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);

        curl_slist* resolve = nullptr;
        if (!dns::is_ip_literal(host)) {
            const dns::Lookup lookup = dns::resolve(host, port);
            if (!lookup.ok) {
                result.error = QStringLiteral("cannot resolve %1: %2").arg(host, lookup.error);
                return result;
            }
            QStringList addrs;
            for (const QString& a : lookup.addresses)
                addrs << (a.contains(QLatin1Char(':')) ? QLatin1Char('[') + a + QLatin1Char(']') : a);
            const QString hostPort = host + QLatin1Char(':') + QString::number(port);
            // The same name may have been pinned by an earlier request: replace it.
            resolve = curl_slist_append(resolve, ("-" + hostPort).toUtf8().constData());
            // For port 443 the list reads -host:443, then host:443:a,[b], where b is an IPv6
            // address.
            resolve = curl_slist_append(
                resolve, (hostPort + QLatin1Char(':') + addrs.join(QLatin1Char(','))).toUtf8().constData());
        }
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
        const QByteArray encoded = u.toEncoded();
        curl_easy_setopt(c, CURLOPT_URL, encoded.constData());

        d->mode = Impl::Mode::Undecided;
        d->contentLength = -1;
        d->sinkFailed = false;
        d->stalled = false;
        d->lastDl = -1;
        d->lastChange = Clock::now();
        d->errorBuffer[0] = 0;
        const CURLcode rc = curl_easy_perform(c);
        // libcurl keeps a pointer to the list, not a copy, so it is detached before being freed.
        curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
        curl_slist_free_all(resolve);

        result.status = d->responseCode();
        // The flags come before rc: a callback that stops the transfer leaves only a generic
        // libcurl error there, while its flag holds the real reason.
        if (d->wasInterrupted) {
            result.interrupted = true;
            result.error = QStringLiteral("interrupted");
            return result;
        }
        if (d->sinkFailed) {
            result.error = sink.error();
            return result;
        }
        if (d->stalled) {
            result.error = QStringLiteral("no data received for %1 s").arg(d->limits.stallMs / 1000.0);
            return result;
        }
        // In Refuse mode onWrite caused the error itself, so it is passed over and the HTTP status
        // is reported below.
        if (rc != CURLE_OK && d->mode != Impl::Mode::Refuse) {
            result.error = QString::fromUtf8(curl_easy_strerror(rc));
            if (d->errorBuffer[0])
                result.error += QStringLiteral(" (%1)").arg(QString::fromUtf8(d->errorBuffer));
            return result;
        }
        if (d->mode == Impl::Mode::Undecided) d->decide();  // a response without a body
        if (d->mode == Impl::Mode::Discard) {
            char* location = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            url = QString::fromUtf8(location);
            continue;
        }
        // decide() may just have called begin() for an empty body, so the sink can have failed
        // since the check above.
        if (d->sinkFailed) {
            result.error = sink.error();
            return result;
        }
        if (d->mode == Impl::Mode::Refuse) {
            result.error = QStringLiteral("HTTP status %1").arg(result.status);
            return result;
        }
        result.ok = true;
        return result;
    }
}
