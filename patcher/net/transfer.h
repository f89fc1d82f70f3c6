#pragma once
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

#include "patcher/net/transfer_types.h"

// One request at a time on one easy handle, reused across requests so keep-alive connections
// are reused. The per-request rules (redirects followed by us so every hop's host goes through
// dns::resolve, only http and https) are HttpRequest's; TransferEngine runs several at once.
class Transfer : public TransferTypes {
public:
    // `interrupted` is polled while a transfer runs; returning true stops it within a second.
    explicit Transfer(std::function<bool()> interrupted = {});
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void setLimits(const Limits& limits);
    // An extra trust anchor besides the system's store; empty for the store alone.
    void setCaFile(const QString& path);

    Result get(const QString& url, Sink& sink);
    Result get(const QString& url, Sink& sink, const Resume& resume);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Keeps a small body in memory; a body larger than `limit` fails the transfer rather than
// filling memory (a wrong URL, or a hostile server).
class MemorySink : public TransferTypes::Sink {
public:
    explicit MemorySink(qint64 limit) : limit(limit) {}
    bool begin(qint64 contentLength) override;
    bool write(const char* data, qint64 size) override;
    Failure failure() const override { return {FailureKind::Other, refusal}; }
    QByteArray body;

private:
    bool tooLarge();
    qint64 limit;
    QString refusal;
};
