#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

// An HTTP server on 127.0.0.1 (random port) in this process, with the faults a download must
// survive. Counts the requests of every path.
class HttpFixture {
public:
    enum class Mode {
        Normal,
        NoLength,     // chunked: no content-length header
        NotFound,     // 404 with a body
        ShortBody,    // content-length says more than is sent, then the connection closes
        Silent,       // headers, a few bytes, then nothing until the fixture ends
        Redirect,     // 302 to `target`
        LongBody,     // sends more bytes than its content-length
        Slow,         // the body in `chunk`-byte pieces, `delayMs` apart
        Delayed,      // the whole answer after `delayMs`
        CutNoLength,  // no content-length: half the body, then the connection closes
        NoContent,    // 204
        Endless,      // chunked, no content-length: the body's first `chunk` bytes, `delayMs` apart, forever
        // Honours "Range: bytes=N-" when If-Range names the current `etag` (206 with the rest);
        // otherwise the whole body (200). The first `cuts` answers end halfway. With `delayMs`,
        // paced: `chunk` bytes every `delayMs`.
        Resumable,
    };
    struct Route {
        Route(QByteArray body = {}, Mode mode = Mode::Normal, QString target = {}, int chunk = 4096,
              int delayMs = 0)
            : body(std::move(body)), mode(mode), target(std::move(target)), chunk(chunk), delayMs(delayMs) {}
        QByteArray body;
        Mode mode;
        QString target;  // Redirect
        int chunk;
        int delayMs;
        int failures = 0;  // the first requests get a 404 (after `delayMs`)
        int busy = 0;      // then the next ones a 503, with `retryAfter` when it is not empty
        QByteArray retryAfter;
        QByteArray etag;  // Resumable
        int cuts = 0;     // Resumable
        // Resumable: from the second request on, the file replaced on the server.
        QByteArray laterBody, laterEtag;
    };
    // One request of a Resumable route as it was answered.
    struct RangeRequest {
        QString range, ifRange;  // the request's headers, empty when absent
        int status = 0;
        qint64 bodyBytes = 0;  // body bytes sent
        bool ended = false;    // the server is done with it (whole, cut, or the client gone)
    };

    HttpFixture();
    // Speaks https with this certificate and key (PEM files).
    HttpFixture(const QString& certFile, const QString& keyFile);
    ~HttpFixture();

    int port() const;
    // "http://127.0.0.1:<port>/" + path (https for a certificate's fixture)
    QString url(const QString& path) const;
    void serve(const QString& path, const Route& route);
    void serve(const QString& path, const QByteArray& body, Mode mode = Mode::Normal) {
        serve(path, Route{body, mode});
    }
    int hits(const QString& path) const;
    // When each request of `path` arrived, in ms on the steady clock.
    QVector<qint64> arrivals(const QString& path) const;
    // Every request's path (without its leading "/"), in the order they arrived.
    QStringList requests() const;
    QVector<RangeRequest> rangeRequests(const QString& path) const;
    // The most requests ever answered at the same time (Delayed routes only).
    int peakConcurrent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
