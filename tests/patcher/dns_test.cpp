#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>

#include "dns_fixture.h"
#include "http_fixture.h"
#include "worker_harness.h"

namespace {

const QString NAME = QStringLiteral("patch.example.test");

// A system resolver that fails every lookup and counts them.
struct FailingSystem {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    dns::Resolver resolver() const {
        auto c = calls;
        return [c](const QString&, int) {
            ++*c;
            dns::Lookup l;
            l.error = QStringLiteral("Temporary failure in name resolution");
            return l;
        };
    }
};

// A UDP socket on loopback that receives queries and never answers.
struct SilentServer {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    SilentServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
};

#define REQUIRE_DNSMASQ(fixture) \
    if (!(fixture).available())  \
    GTEST_SKIP() << "needs dnsmasq on loopback: " << (fixture).error().toStdString()

}  // namespace

TEST(StubResolver, AsksTheServersInOrderWithinTheLimits) {
    DnsFixture dnsmasq;
    REQUIRE_DNSMASQ(dnsmasq);
    SilentServer silent;

    dns::Lookup l = dns::ask_servers({dnsmasq.server()}, NAME, 80);
    ASSERT_TRUE(l.ok) << l.error.toStdString();
    EXPECT_EQ(l.addresses, QStringList{"127.0.0.1"});

    EXPECT_FALSE(dns::ask_servers({dnsmasq.server()}, "unknown.example.test", 80).ok);
    // A server that never answers costs its own time-out, then the next one is asked.
    l = dns::ask_servers({silent.server(), dnsmasq.server()}, NAME, 80, 300, 5000);
    EXPECT_TRUE(l.ok) << l.error.toStdString();
    // The total limit ends the lookup even with servers left to ask.
    l = dns::ask_servers({silent.server(), silent.server(), silent.server(), dnsmasq.server()}, NAME, 80, 300,
                         500);
    EXPECT_FALSE(l.ok);
    // A closed port fails at once and the next server answers.
    l = dns::ask_servers({"127.0.0.1:9", dnsmasq.server()}, NAME, 80);
    EXPECT_TRUE(l.ok) << l.error.toStdString();
}

// A lookup may wait 10 s for servers that never answer; leaving the window must not.
TEST(StubResolver, AnInterruptedLookupEndsBeforeItsTimeLimit) {
    SilentServer silent;
    int asked = 0;
    const dns::Lookup l =
        dns::ask_servers({silent.server()}, NAME, 80, 60000, 60000, [&] { return ++asked > 3; });
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, "interrupted");
    EXPECT_EQ(asked, 4);
}

TEST(StubResolver, LiteralsNeedNoLookup) {
    WorkerHarness h;
    FailingSystem system;
    dns::set_system_resolver(system.resolver());
    for (const char* host : {"127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(dns::resolve(host, 80).ok) << host;
    HttpFixture server;
    server.serve("f", "x");
    EXPECT_TRUE(h.patcher->downloadFile(server.url("f"), "f"));
    EXPECT_EQ(*system.calls, 0);
    EXPECT_FALSE(h.patcher->_dns_overridden);
}

TEST(StubResolver, LocalhostGoesThroughTheSystemResolver) {
    WorkerHarness h;
    auto calls = std::make_shared<int>(0);
    dns::set_system_resolver([calls](const QString& host, int port) {
        ++*calls;
        return dns::os_resolver()(host, port);
    });
    HttpFixture server;
    server.serve("f", "x");
    EXPECT_TRUE(h.patcher->downloadFile(QStringLiteral("http://localhost:%1/f").arg(server.port()), "f"));
    EXPECT_GE(*calls, 1);
    EXPECT_FALSE(h.patcher->_dns_overridden);
}

// The system resolver fails, the fallback answers: one INFO line, the first try succeeds, and
// every later lookup (redirect hops included) goes to the fallback without switching again.
TEST(Fallback, TakesOverAfterAFailedLookup) {
    DnsFixture dnsmasq;
    REQUIRE_DNSMASQ(dnsmasq);
    WorkerHarness h;
    Config::fallbackDnsServers = QStringList{dnsmasq.server()};
    FailingSystem system;
    dns::set_system_resolver(system.resolver());
    HttpFixture server;
    server.serve("f.bin", "content");
    server.serve(
        "hop",
        {{}, HttpFixture::Mode::Redirect, QStringLiteral("http://%1:%2/f.bin").arg(NAME).arg(server.port())});
    server.serve("missing", {"no", HttpFixture::Mode::NotFound});
    const QString base = QStringLiteral("http://%1:%2/").arg(NAME).arg(server.port());

    ASSERT_TRUE(h.patcher->downloadFile(base + "f.bin", "f.bin"));
    EXPECT_EQ(read_file("f.bin"), "content");
    EXPECT_EQ(server.hits("f.bin"), 1);
    EXPECT_TRUE(h.patcher->_dns_overridden);
    EXPECT_EQ(h.logText(),
              QStringList{"INFO _ensure_resolves: DNS lookup failed for " + NAME +
                          ": Temporary failure in name resolution. Overriding DNS and retrying."});

    EXPECT_EQ(h.patcher->downloadString("http://127.0.0.1:" + QString::number(server.port()) + "/hop"),
              "content");
    EXPECT_EQ(*system.calls, 1) << "the system resolver is never asked again";

    EXPECT_FALSE(h.patcher->downloadFile(base + "missing", "m.bin"));
    EXPECT_EQ(server.hits("missing"), 4);
    EXPECT_EQ(h.logText().filter("DNS lookup failed").size(), 1);
}

// No resolver knows the name: the switch happens inside the lookup, so a file gets four tries
// (attempts 0 to 3) and a text only one.
TEST(Fallback, UnresolvableName) {
    WorkerHarness h;
    FailingSystem system;
    dns::set_system_resolver(system.resolver());
    const QString url = QStringLiteral("http://%1:8080/f.bin").arg(NAME);

    EXPECT_EQ(h.patcher->downloadString(url), QString());
    QStringList lines = h.logText();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("INFO _ensure_resolves: DNS lookup failed for " + NAME + ": "));
    EXPECT_EQ(lines[1], "ERROR downloadString: Impossibile scaricare " + url);
    EXPECT_FALSE(h.patcher->aborted());

    // Every try fails at its lookup, before a line of its own: four lookups after the switch.
    WorkerHarness h2;
    dns::set_system_resolver(system.resolver());
    EXPECT_FALSE(h2.patcher->downloadFile(url, "f.bin"));
    lines = h2.logText();
    EXPECT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.value(0).startsWith("INFO _ensure_resolves: DNS lookup failed for " + NAME + ": "));
    EXPECT_EQ(lines.value(1), "ERROR downloadFile: Impossibile scaricare: " + url);
    EXPECT_EQ(lines.value(2), "CRITICAL abort: Impossibile scaricare: " + url);
    EXPECT_EQ(h2.emitted.count("progressCurrent(0)"), 0) << "no try got past the lookup";
    // The retry lines count the four tries it has (the switch inside the lookup cost none): a
    // file used to be told of five and stopped after four.
    EXPECT_EQ(h2.signalsLike("statusCurrent(Nuovo"),
              (QStringList{"statusCurrent(Nuovo tentativo (2 di 4)... f.bin: server non raggiungibile)",
                           "statusCurrent(Nuovo tentativo (3 di 4)... f.bin: server non raggiungibile)",
                           "statusCurrent(Nuovo tentativo (4 di 4)... f.bin: server non raggiungibile)"}));
    EXPECT_EQ(h2.emitted.mid(h2.emitted.size() - 2), (QStringList{"enableButtons", "finished"}));
    EXPECT_FALSE(QFile::exists("f.bin"));
}
