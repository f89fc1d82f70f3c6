/*
 * Runs one GET at a time and blocks the caller until it ends. Each get() builds a request from the
 * stored settings, so a changed setting counts from the next call, and performs hops until
 * afterHop() returns false. The memory sink collects a body up to its limit.
 */
#include "patcher/net/transfer.h"

#include <curl/curl.h>

#include "patcher/net/http_request.h"

struct Transfer::Impl {
    CURL* curl = nullptr;
    std::function<bool()> interrupted;
    Limits limits;
    QString caFile;
};

Transfer::Transfer(std::function<bool()> interrupted) : d(std::make_unique<Impl>()) {
    curl_global_once();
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

Transfer::Result Transfer::get(const QString& url, Sink& sink) {
    return get(url, sink, Resume());
}

Transfer::Result Transfer::get(const QString& url, Sink& sink, const Resume& resume) {
    // The empty last field leaves admit unset: nobody could let a paused request go during
    // curl_easy_perform.
    const HttpRequest::Options options{d->limits, d->caFile, d->interrupted, false, resume, {}};
    HttpRequest request(d->curl, options, sink);
    if (request.begin(url)) {
        while (request.afterHop(curl_easy_perform(d->curl))) {
        }
    }
    return request.result();
}

bool MemorySink::begin(qint64 contentLength) {
    if (contentLength > limit) return tooLarge();
    if (contentLength > 0) body.reserve(static_cast<int>(contentLength));
    return true;
}

bool MemorySink::write(const char* data, qint64 size) {
    // Needed besides the check in begin(), which an unknown length of -1 passes. A body of exactly
    // the limit still fits.
    if (body.size() + size > limit) return tooLarge();
    body.append(data, static_cast<int>(size));
    return true;
}

bool MemorySink::tooLarge() {
    refusal = QStringLiteral("text larger than %1 bytes").arg(limit);
    return false;
}
