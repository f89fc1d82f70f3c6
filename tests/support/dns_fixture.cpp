#include "dns_fixture.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include "loopback_port.h"
#include "patcher/net/dns.h"

DnsFixture::DnsFixture(const QString& name) {
    const QString program =
        QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {"/usr/sbin", "/sbin", "/usr/bin"});
    if (program.isEmpty()) {
        failure = QStringLiteral("dnsmasq is not installed (Debian package dnsmasq-base)");
        return;
    }
    for (int tries = 0; tries < 5 && !ready; ++tries) {
        dnsPort = free_loopback_port(SOCK_DGRAM);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program,
                      {QStringLiteral("--keep-in-foreground"), QStringLiteral("--conf-file=/dev/null"),
                       QStringLiteral("--pid-file="), QStringLiteral("--no-resolv"),
                       QStringLiteral("--no-hosts"), QStringLiteral("--bind-interfaces"),
                       QStringLiteral("--listen-address=127.0.0.1"), QStringLiteral("--port=%1").arg(dnsPort),
                       QStringLiteral("--user=root"), QStringLiteral("--address=/%1/127.0.0.1").arg(name)});
        if (!process.waitForStarted(5000)) {
            failure = QStringLiteral("dnsmasq did not start: %1").arg(process.errorString());
            return;
        }
        // Ready once it answers.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && process.state() == QProcess::Running) {
            if (dns::ask_servers({server()}, name, 80, 200, 400).ok) {
                ready = true;
                break;
            }
            QThread::msleep(50);
        }
        if (!ready) {
            failure =
                QStringLiteral("dnsmasq did not answer: %1").arg(QString::fromLocal8Bit(process.readAll()));
            process.kill();
            process.waitForFinished(2000);
        }
    }
}

DnsFixture::~DnsFixture() {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
}

QString DnsFixture::server() const {
    return QStringLiteral("127.0.0.1:%1").arg(dnsPort);
}
