/*
 * Gives tests two DNS servers on loopback: one runs dnsmasq as a child process, the other builds
 * its replies by hand on a thread of its own. The first counts as ready once a real lookup through
 * it succeeds. In the second, the thread alternates between reading the socket and sending replies
 * that were held back, so a closed gate on one name does not block the others. The test thread and
 * the server thread share the gates, the counts and the gate results under one mutex.
 */
#include "dns_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "loopback_port.h"
#include "patcher/net/dns.h"

DnsFixture::DnsFixture(const QString& name) {
    // The sbin folders are named because an ordinary user's PATH often lacks them.
    const QString program =
        QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {"/usr/sbin", "/sbin", "/usr/bin"});
    if (program.isEmpty()) {
        failure = QStringLiteral("dnsmasq is not installed (Debian package dnsmasq-base)");
        return;
    }
    // The port is chosen before dnsmasq binds it, so another process can take it in between; a
    // further try picks a new one. A program that cannot be started ends the attempts at once, as
    // another port would not help.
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
            // One QProcess runs one program at a time, so the old child has to be gone before the
            // next try calls start().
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

struct ScriptedDns::Impl {
    int fd = -1;
    int port = 0;
    QStringList names;
    std::map<QString, std::function<bool()>> gates;
    std::map<QString, int> counts;
    std::vector<bool> gated;
    // Guards gates, counts and gated. The names need no lock: they are filled in before the thread
    // starts.
    mutable std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread thread;

    // A finished reply waiting for its gate, with the address to send it to, so nothing has to be
    // parsed again later.
    struct Held {
        QByteArray reply;
        sockaddr_in peer{};
        std::function<bool()> open;
        std::chrono::steady_clock::time_point limit;
    };
    // Touched by the server thread alone, hence used without the mutex.
    std::vector<Held> held;

    // The question's name in dotted form and where the question ends; empty when malformed.
    static QString question(const QByteArray& q, int* end) {
        QStringList labels;
        // The question follows the 12-byte DNS header. For "a.test" the labels start at 12 and 14,
        // the closing zero is at 19 and the question ends at 24.
        int at = 12;
        while (at < q.size()) {
            const int len = static_cast<unsigned char>(q[at]);
            if (len == 0) {
                *end = at + 5;  // the zero, then type and class
                return *end <= q.size() ? labels.join(QLatin1Char('.')).toLower() : QString();
            }
            // A plain label has at most 63 bytes; larger values mark compression pointers or
            // reserved forms, which are refused here.
            if (len > 63 || at + 1 + len > q.size()) break;
            labels << QString::fromLatin1(q.mid(at + 1, len));
            at += 1 + len;
        }
        return {};
    }

    // Turns the query into its own reply: header and question are kept, then flags and counts are
    // overwritten. An empty result means that nothing is sent back. `counted` is set for A queries
    // of known names, the ones that gates and counts apply to.
    QByteArray answer(const QByteArray& q, bool* counted, QString* name) {
        int end = 0;
        *name = question(q, &end);
        if (q.size() < 12 || name->isEmpty()) return {};
        const int type =
            (static_cast<unsigned char>(q[end - 4]) << 8) | static_cast<unsigned char>(q[end - 3]);
        const bool known = names.contains(*name);
        const bool withAddress = known && type == 1;
        *counted = known && type == 1;
        QByteArray r = q.left(end);
        r[2] = static_cast<char>(0x81 | (q[2] & 0x01));  // an answer; recursion as asked
        r[3] = static_cast<char>(known ? 0x80 : 0x83);   // recursion available; NXDOMAIN
        r[6] = 0;
        r[7] = withAddress ? 1 : 0;
        r[8] = r[9] = r[10] = r[11] = 0;  // no authority, no additional (EDNS dropped)
        if (withAddress) r += QByteArray::fromHex("c00c000100010000003c00047f000001");
        return r;
    }

    void serve() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 5 ms limit keeps the loop turning without traffic, so held gates and `stop` are
            // still looked at.
            if (poll(&p, 1, 5) > 0) receive();
            sendDue();
        }
    }

    void receive() {
        char buf[1500];
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) return;
        bool counted = false;
        QString name;
        const QByteArray reply = answer(QByteArray(buf, static_cast<int>(n)), &counted, &name);
        if (reply.isEmpty()) return;
        std::function<bool()> open;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted on arrival, so queries() includes a query whose answer is still held.
            if (counted) ++counts[name];
            auto gate = gates.find(name);
            // The function is copied here and called later without the lock, so a gate may itself
            // call queries(), which takes the same mutex.
            if (gate != gates.end() && counted) open = gate->second;
        }
        if (open) {
            held.push_back({reply, peer, open,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(GATE_LIMIT_MS)});
            return;
        }
        sendto(fd, reply.constData(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }

    void sendDue() {
        for (auto it = held.begin(); it != held.end();) {
            const bool opened = it->open();
            // The gate is asked before the clock is read, so one that holds at the last moment
            // still counts as opened.
            if (!opened && std::chrono::steady_clock::now() < it->limit) {
                ++it;
                continue;
            }
            sendto(fd, it->reply.constData(), it->reply.size(), 0, reinterpret_cast<sockaddr*>(&it->peer),
                   sizeof it->peer);
            {
                std::lock_guard<std::mutex> lock(mutex);
                gated.push_back(opened);
            }
            it = held.erase(it);
        }
    }
};

ScriptedDns::ScriptedDns(const QStringList& names) : d(std::make_unique<Impl>()) {
    for (const QString& n : names) d->names << n.toLower();
    d->fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(d->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Binding to port 0 lets the kernel pick a free port; this reads back which one.
    getsockname(d->fd, reinterpret_cast<sockaddr*>(&a), &len);
    d->port = ntohs(a.sin_port);
    // Started last, as the thread reads the names and the socket without a lock.
    d->thread = std::thread([this] { d->serve(); });
}

ScriptedDns::~ScriptedDns() {
    // The thread must have ended before its socket is closed. Replies still held are dropped.
    d->stop = true;
    d->thread.join();
    close(d->fd);
}

QString ScriptedDns::server() const {
    return QStringLiteral("127.0.0.1:%1").arg(d->port);
}

// Replaces an earlier gate of the name, but replies already held keep the function they were
// given.
void ScriptedDns::gate(const QString& name, std::function<bool()> open) {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->gates[name.toLower()] = std::move(open);
}

int ScriptedDns::queries(const QString& name) const {
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->counts.find(name.toLower());
    return it == d->counts.end() ? 0 : it->second;
}

std::vector<bool> ScriptedDns::gatedAnswers() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->gated;
}
