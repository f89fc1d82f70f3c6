#pragma once
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

// One request at a time on one easy handle, reused across requests so keep-alive connections
// are reused. The per-request rules (redirects followed by us so every hop's host goes through
// dns::resolve, only http and https) are HttpRequest's; TransferEngine runs several at once.
class Transfer {
public:
    struct Limits {
        int connectMs = 15000;
        int stallMs = 30000;  // no body byte for this long fails the transfer
        // A transfer averaging under lowSpeedBytes per second for lowSpeedSeconds fails: a
        // drip of a byte a second never trips the stall limit but would hold the run for days.
        int lowSpeedBytes = 1024;
        int lowSpeedSeconds = 60;
    };

    // Receives the body of the final response, only when its status is 2xx.
    class Sink {
    public:
        virtual ~Sink() = default;
        // contentLength is -1 when the header is absent or not an integer.
        virtual bool begin(qint64 contentLength) = 0;
        virtual bool write(const char* data, qint64 size) = 0;
        // Why begin or write refused.
        virtual QString error() const = 0;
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
    };

    // `interrupted` is polled while a transfer runs; returning true stops it within a second.
    explicit Transfer(std::function<bool()> interrupted = {});
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void setLimits(const Limits& limits);
    // An extra trust anchor besides the system's store; empty for the store alone.
    void setCaFile(const QString& path);

    Result get(const QString& url, Sink& sink);

    static constexpr int maxRedirects = 10;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// libcurl's process-wide initialisation, done once before the first handle.
void curl_global_once();
