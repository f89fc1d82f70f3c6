/*
 * Runs an HTTP or HTTPS server on loopback that answers GET requests well or badly, as the route
 * set for the path says: late, cut short, too long, endless or resumable. A request is first
 * logged and its route copied under the mutex; the answer is then made without the lock, since
 * waiting takes that same mutex. Bodies sent in pieces come from callbacks that httplib runs after
 * the handler has returned, so these own what they use. On destruction the waits are woken first,
 * then the server is stopped and its thread joined.
 */
#include "http_fixture.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct HttpFixture::Impl {
    // Must stay declared before `server`, which is bound to the object it owns. The reference lets
    // the plain and the TLS server share the rest of the code.
    std::unique_ptr<httplib::Server> owned;
    httplib::Server& server;
    bool tls = false;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable stopping;
    // Set under the mutex when the fixture ends; pause() waits on it.
    bool stopped = false;
    std::map<std::string, Route> routes;
    std::map<std::string, int> hits;
    // Milliseconds of the steady clock: differences between them mean something, the values alone
    // do not.
    std::map<std::string, QVector<qint64>> arrived;
    QStringList order;
    // Entries are appended and not removed, so a callback can find its own again by path and
    // index.
    std::map<std::string, QVector<RangeRequest>> rangeLog;
    // Requests now waiting in the Delayed mode; `peak` is the highest value reached. Other modes
    // do not count here.
    int concurrent = 0;
    int peak = 0;

    explicit Impl(std::unique_ptr<httplib::Server> s, bool tls)
        : owned(std::move(s)), server(*owned), tls(tls) {}
    void start();

    // Waits for `ms` or until the fixture ends; false when it ended.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the predicate's value, true once stopped, hence the negation. The
        // caller must not hold the mutex, as this function locks it itself.
        return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped; });
    }

    // httplib applies a request's range to a body of known length by itself (206 and the rest);
    // a body of unknown length it sends whole, which serves as the answer that ignores the range.
    void resumable(const httplib::Request& req, httplib::Response& res, Route route,
                   std::shared_ptr<std::string> body) {
        bool replaced;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // handle() has already counted this request, so the first sees 1 and keeps the
            // original body, while the second sees 2 and gets the later one. Requests refused with
            // 404 or 503 are in that count too.
            replaced = !route.laterEtag.isEmpty() && hits[req.path] > 1;
        }
        if (replaced) {
            route.etag = route.laterEtag;
            body = std::make_shared<std::string>(route.laterBody.constData(), route.laterBody.size());
        }
        const QString range = QString::fromStdString(req.get_header_value("Range"));
        const QString ifRange = QString::fromStdString(req.get_header_value("If-Range"));
        // A part is sent only if If-Range names the current ETag. A client that resumes with the
        // old tag after the body was replaced therefore gets the whole new body with 200.
        const bool partial =
            req.ranges.size() == 1 && !route.etag.isEmpty() && ifRange == QString::fromLatin1(route.etag);
        size_t from = 0;
        // `from` serves to place the cut; httplib works out the range it sends by itself. A range
        // without a start leaves it at 0.
        if (partial && req.ranges[0].first > 0) from = static_cast<size_t>(req.ranges[0].first);
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counts the requests that reached this function, unlike `hits`, so refused ones do
            // not use up `cuts`.
            index = rangeLog[req.path].size();
            // Logged before a byte is sent; the callbacks below fill in the byte count and the
            // end.
            rangeLog[req.path].push_back({range, ifRange, partial ? 206 : 200, 0, false});
        }
        const bool cut = index < route.cuts;
        // A cut stops halfway through what was asked for: with 1000 bytes and a start at 400,
        // `end` is 400 + 300 = 700.
        const size_t end = cut ? from + (body->size() - from) / 2 : body->size();
        if (!route.etag.isEmpty()) res.set_header("ETag", route.etag.toStdString());
        const std::string path = req.path;
        // Path and index are captured in place of a reference, because a later request can make
        // the vector move its entries. The count is of bytes handed to httplib, not of bytes the
        // client has read.
        auto record = [this, path, index](size_t bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            rangeLog[path][index].bodyBytes += static_cast<qint64>(bytes);
        };
        // Called once httplib is done with the response: sent whole, cut, or its client gone.
        auto ended = [this, path, index](bool) {
            std::lock_guard<std::mutex> lock(mutex);
            rangeLog[path][index].ended = true;
        };
        // Paced when the route says so: a piece of `chunk` bytes every `delayMs`.
        const size_t piece = route.delayMs > 0 ? static_cast<size_t>(route.chunk) : 64 * 1024;
        const int delay = route.delayMs;
        if (partial) {
            res.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body, end, record, piece, delay](size_t offset, size_t length,
                                                        httplib::DataSink& sink) {
                    if (offset >= end) return false;  // the cut: connection closed
                    if (delay > 0 && !pause(delay)) return false;
                    // The offset counts from the start of the whole body, not of the range.
                    // `length` keeps to the range asked for, `end - offset` to the cut and `piece`
                    // to the pace. From 400 with a cut at 700 and no pacing this gives min(600,
                    // 300, 65536) = 300, and the next call closes the connection.
                    const size_t n = std::min({length, end - offset, piece});
                    sink.write(body->data() + offset, n);
                    record(n);
                    return true;
                },
                ended);
            return;
        }
        // Set by hand to match the 200 logged above, even though the request may carry a Range
        // header.
        res.status = 200;
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, body, end, record, piece, delay](size_t offset, httplib::DataSink& sink) {
                if (offset >= end) {
                    // A cut body ends without the closing chunk, which is how the client can tell
                    // that it is incomplete; a whole one is finished by done().
                    if (end < body->size()) return false;
                    sink.done();
                    return true;
                }
                // Paced bodies wait before the first piece too, unlike those of Slow and Endless.
                if (delay > 0 && !pause(delay)) return false;
                const size_t n = std::min<size_t>(piece, end - offset);
                sink.write(body->data() + offset, n);
                record(n);
                return true;
            },
            ended);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Route route;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Done before the route is looked up, so requests for unknown paths are logged as
            // well.
            ++hits[req.path];
            arrived[req.path].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
            // Without the leading slash, in the form that serve() takes.
            order << QString::fromStdString(req.path).mid(1);
            auto it = routes.find(req.path);
            if (it == routes.end()) {
                res.status = 404;
                return;
            }
            // A copy, so serve() may replace the route while this request is being answered.
            route = it->second;
            // With failures = 2 and busy = 1, requests 1 and 2 get 404, request 3 gets 503 and
            // request 4 the route's own mode. The 404s go through the NotFound case below and so
            // also keep its delay and body.
            if (hits[req.path] <= route.failures) route.mode = Mode::NotFound;
            if (hits[req.path] > route.failures && hits[req.path] <= route.failures + route.busy) {
                res.status = 503;
                if (!route.retryAfter.isEmpty())
                    res.set_header("Retry-After", route.retryAfter.toStdString());
                return;
            }
        }
        // Shared with the callbacks, which still need the bytes after this function has returned.
        const auto body = std::make_shared<std::string>(route.body.constData(), route.body.size());
        const char* type = "application/octet-stream";
        switch (route.mode) {
            case Mode::Normal:
                res.set_content(*body, type);
                break;
            case Mode::Delayed: {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    peak = std::max(peak, ++concurrent);
                }
                // Waits without the lock, so that other requests can enter and raise the peak.
                pause(route.delayMs);
                std::lock_guard<std::mutex> lock(mutex);
                --concurrent;
                res.set_content(*body, type);
                break;
            }
            case Mode::NotFound:
                pause(route.delayMs);
                res.status = 404;
                res.set_content(*body, type);
                break;
            case Mode::Redirect:
                res.set_redirect(route.target.toStdString(), 302);
                break;
            case Mode::NoLength:
                // Chunked, in pieces of 4096: a body of 10000 bytes goes out as 4096, 4096 and
                // 1808, and the third call also ends it.
                res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
                    if (offset < body->size())
                        sink.write(body->data() + offset, std::min<size_t>(4096, body->size() - offset));
                    if (offset + 4096 >= body->size()) sink.done();
                    return true;
                });
                break;
            case Mode::ShortBody:
                // The full length is announced but half is sent: of 1000 bytes the client gets 500
                // and then a closed connection.
                res.set_content_provider(body->size(), type,
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             const size_t half = body->size() / 2;
                                             if (offset < half) {
                                                 sink.write(body->data() + offset, half - offset);
                                                 return true;
                                             }
                                             return false;  // closes the connection mid-body
                                         });
                break;
            case Mode::Silent:
                // Sends one byte, then keeps the connection open without data until the fixture
                // ends. The body must be longer than one byte, or the announced length is already
                // met and the response is complete.
                res.set_content_provider(body->size(), type,
                                         [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0 && !body->empty()) {
                                                 sink.write(body->data(), 1);
                                                 return true;
                                             }
                                             while (pause(100)) {
                                             }
                                             return false;
                                         });
                break;
            case Mode::LongBody:
                // Both writes belong in the first call: once the announced length has gone out,
                // httplib does not ask for more.
                res.set_content_provider(body->size(), type,
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) {
                                                 sink.write(body->data(), body->size());
                                                 sink.write("EXTRA BYTES BEYOND THE LENGTH", 29);
                                             }
                                             return true;
                                         });
                break;
            case Mode::CutNoLength:
                res.set_header("Connection", "close");
                // With neither a length nor chunks, closing the connection is what marks the end,
                // so the half body looks complete to the client.
                res.set_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
                    if (offset > 0) return false;  // the end of a close-delimited body
                    sink.write(body->data(), body->size() / 2);
                    return true;
                });
                break;
            case Mode::NoContent:
                res.status = 204;
                break;
            case Mode::Resumable:
                resumable(req, res, route, body);
                break;
            case Mode::Endless: {
                // Each piece starts again at the front of the body, so it can be no longer than
                // the body: a chunk of 4096 with a body of 1000 sends 1000 at a time.
                const size_t chunk = std::min(static_cast<size_t>(route.chunk), body->size());
                const int delay = route.delayMs;
                res.set_chunked_content_provider(
                    type, [this, body, chunk, delay](size_t offset, httplib::DataSink& sink) {
                        // The way out is the end of the fixture or of the connection, as done() is
                        // not called.
                        if (offset > 0 && !pause(delay)) return false;
                        sink.write(body->data(), chunk);
                        return true;
                    });
                break;
            }
            case Mode::Slow: {
                const size_t chunk = static_cast<size_t>(route.chunk);
                const int delay = route.delayMs;
                res.set_content_provider(
                    body->size(), type,
                    [this, body, chunk, delay](size_t offset, size_t, httplib::DataSink& sink) {
                        // The first piece goes out at once. A body of 1000 in chunks of 300 is
                        // sent as 300, 300, 300 and 100, with three waits between them.
                        if (offset > 0 && !pause(delay)) return false;
                        sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
                        return true;
                    });
                break;
            }
        }
    }
};

HttpFixture::HttpFixture() : d(std::make_unique<Impl>(std::make_unique<httplib::Server>(), false)) {
    d->start();
}

HttpFixture::HttpFixture(const QString& certFile, const QString& keyFile)
    : d(std::make_unique<Impl>(std::make_unique<httplib::SSLServer>(certFile.toLocal8Bit().constData(),
                                                                    keyFile.toLocal8Bit().constData()),
                               true)) {
    d->start();
}

void HttpFixture::Impl::start() {
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // A client left holding a keep-alive connection would delay stop() by the idle time-out.
    server.set_keep_alive_timeout(1);
    // Bound before the thread starts, so the port is known and url() is usable when the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing until the accept loop runs.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFixture::~HttpFixture() {
    {
        // Changed under the mutex so that a pause() between its check and its wait cannot miss the
        // wake-up.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopped = true;
    }
    d->stopping.notify_all();
    // Comes after the wake-up because the server's thread ends only when running handlers have
    // returned, and a Silent one would otherwise wait on.
    d->server.stop();
    d->thread.join();
}

int HttpFixture::port() const {
    return d->port;
}

QString HttpFixture::url(const QString& path) const {
    return QStringLiteral("%1://127.0.0.1:%2/%3")
        .arg(d->tls ? QStringLiteral("https") : QStringLiteral("http"), QString::number(d->port), path);
}

// Takes the path without its leading slash. Replacing a route leaves the path's hit count as it
// is, so `failures`, `busy` and the later body still count from the first request the path ever
// had.
void HttpFixture::serve(const QString& path, const Route& route) {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->routes["/" + path.toStdString()] = route;
}

// Includes requests that were answered with 404 or 503; a path not yet asked for gives 0.
int HttpFixture::hits(const QString& path) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->hits.find("/" + path.toStdString());
    return it == d->hits.end() ? 0 : it->second;
}

QVector<qint64> HttpFixture::arrivals(const QString& path) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->arrived.find("/" + path.toStdString());
    return it == d->arrived.end() ? QVector<qint64>() : it->second;
}

QStringList HttpFixture::requests() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->order;
}

int HttpFixture::peakConcurrent() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->peak;
}

// A copy of the log as it stands: a response still being sent shows the bytes so far and `ended`
// false, so a test that needs the final figures has to ask again.
QVector<HttpFixture::RangeRequest> HttpFixture::rangeRequests(const QString& path) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->rangeLog.find("/" + path.toStdString());
    return it == d->rangeLog.end() ? QVector<RangeRequest>{} : it->second;
}
