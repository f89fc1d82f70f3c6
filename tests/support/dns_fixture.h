#pragma once
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

// dnsmasq on 127.0.0.1 at a free high port, answering `name` with 127.0.0.1 and nothing else
// (no upstream, no hosts file). available() is false when dnsmasq is not installed.
class DnsFixture {
public:
    explicit DnsFixture(const QString& name = QStringLiteral("patch.example.test"));
    ~DnsFixture();

    bool available() const { return ready; }
    QString error() const { return failure; }
    int port() const { return dnsPort; }
    // "127.0.0.1:<port>", as the fallback list wants it.
    QString server() const;

private:
    QProcess process;
    int dnsPort = 0;
    bool ready = false;
    QString failure;
};

// A DNS server of this process on 127.0.0.1 (UDP, a free port): an A query for one of `names`
// gets 127.0.0.1, an AAAA query for one of them no address, any other name NXDOMAIN. Counts each
// name's A queries. The answer to a gated name waits until its gate holds, or GATE_LIMIT_MS at
// most (below the fallback's 2 s per server).
class ScriptedDns {
public:
    static constexpr int GATE_LIMIT_MS = 1500;

    explicit ScriptedDns(const QStringList& names);
    ~ScriptedDns();
    ScriptedDns(const ScriptedDns&) = delete;
    ScriptedDns& operator=(const ScriptedDns&) = delete;

    // "127.0.0.1:<port>", as the fallback list wants it.
    QString server() const;
    // Set before the first query of `name`; `open` is polled on the server's thread.
    void gate(const QString& name, std::function<bool()> open);
    int queries(const QString& name) const;
    // Of each gated answer sent, in order: true when its gate opened, false when the limit ran out.
    std::vector<bool> gatedAnswers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
