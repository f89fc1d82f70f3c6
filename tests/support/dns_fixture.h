#pragma once
#include <QProcess>
#include <QString>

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
