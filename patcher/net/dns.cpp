/*
 * Looks up host names for the process, through the system resolver at first and through c-ares
 * with a given server list after switch_to_fallback(). resolve() answers from the kept addresses
 * if it can; otherwise it copies the settings under the mutex, looks the name up without holding
 * it, and locks again to keep a success. A generation number tells it whether the addresses were
 * forgotten meanwhile. A fallback lookup builds its own channel in make_channel(), and
 * lookup_with() drives it on the calling thread until an answer, the deadline or an interruption.
 */
#include "patcher/net/dns.h"

#include <ares.h>

#include <QHash>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#endif

namespace dns {
namespace {

// Owns a c-ares channel, so each return path of a lookup frees its sockets and queries.
struct Channel {
    ares_channel ch = nullptr;
    ~Channel() {
        if (ch) ares_destroy(ch);
    }
};

// The mutex guards the resolver, servers, addresses and generation. The two time limits are not
// written after construction and are read without it.
struct State {
    std::mutex mutex;
    Resolver system;      // empty: the operating system's
    QStringList servers;  // the fallback's, once switched
    int perServerMs = 2000;
    int totalMs = 10000;
    QHash<QString, QStringList> addresses;  // by "host:port"
    // Counts switches and resets: a lookup that began before one is not kept.
    unsigned generation = 0;
};

State& state() {
    // Lookups may come before libcurl's first handle, which is what would start Winsock.
    static const bool socketsReady = platform::init_sockets();
    (void)socketsReady;
    static State s;
    return s;
}

// c-ares wants its global set-up done once, before any channel is made. The result is remembered,
// so a failed set-up is reported to each later caller and not tried again.
bool init_library() {
    static std::once_flag once;
    static int rc = ARES_SUCCESS;
    std::call_once(once, [] { rc = ares_library_init(ARES_LIB_INIT_ALL); });
    return rc == ARES_SUCCESS;
}

// Gives an empty string for a family other than IPv4 and IPv6, which both callers leave out of
// their results.
QString address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

// Returns a channel that asks only `servers`, or null with the reason in `error`. Callers own the
// channel, and no two lookups share one.
std::unique_ptr<Channel> make_channel(const QStringList& servers, int perServerMs, QString* error) {
    if (!init_library()) {
        *error = QStringLiteral("c-ares could not be initialised");
        return nullptr;
    }
    ares_options opts{};
    opts.timeout = perServerMs;
    opts.tries = 1;                   // each server once, in order: five servers fit the total limit
    opts.flags = ARES_FLAG_NOSEARCH;  // the machine's search domains must not leak into queries
    // Hosts file first: it is local configuration, not a resolver.
    char lookups[] = "fb";
    // A local array, because the option field is a non-const char pointer.
    opts.lookups = lookups;
    // c-ares reads only the options whose bit is set here, so a field filled in above without its
    // bit has no effect. TIMEOUTMS makes the time-out count in milliseconds, and NOROTATE keeps
    // the servers in the order given.
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE;
    auto channel = std::make_unique<Channel>();
    int rc = ares_init_options(&channel->ch, &opts, mask);
    if (rc != ARES_SUCCESS) {
        // Keeps the destructor from destroying a channel that was never set up.
        channel->ch = nullptr;
        *error = QString::fromUtf8(ares_strerror(rc));
        return nullptr;
    }
    const QByteArray csv = servers.join(QLatin1Char(',')).toLatin1();
    // Refusing an empty list also makes switch_to_fallback() fail for one. The rest of the code
    // relies on that, since a non-empty State::servers is what means "switched".
    if (servers.isEmpty() ||
        (rc = ares_set_servers_ports_csv(channel->ch, csv.constData())) != ARES_SUCCESS) {
        *error = servers.isEmpty() ? QStringLiteral("no fallback DNS servers")
                                   : QString::fromUtf8(ares_strerror(rc));
        return nullptr;
    }
    return channel;
}

struct Pending {
    bool done = false;
    int status = ARES_SUCCESS;
    Lookup result;
};

// c-ares calls this exactly once per query, on the thread that drives the channel: from within
// ares_getaddrinfo(), ares_process() or ares_cancel(). `arg` is the Pending on the stack of
// lookup_family(), which therefore must not return before the call has come.
void on_addrinfo(void* arg, int status, int, ares_addrinfo* res) {
    auto* p = static_cast<Pending*>(arg);
    p->done = true;
    p->status = status;
    if (status != ARES_SUCCESS) {
        p->result.error = QString::fromUtf8(ares_strerror(status));
    } else {
        for (ares_addrinfo_node* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
            QString a = address_text(n->ai_addr);
            if (!a.isEmpty() && !p->result.addresses.contains(a)) p->result.addresses << a;
        }
        // An answer without a usable address counts as a failure, so a caller that sees `ok` has
        // at least one address to try.
        p->result.ok = !p->result.addresses.isEmpty();
        if (!p->result.ok) p->result.error = QStringLiteral("no address");
    }
    if (res) ares_freeaddrinfo(res);
}

using Clock = std::chrono::steady_clock;

// How long a lookup waits between looks at the interruption flag.
constexpr long long INTERRUPTION_CHECK_US = 100000;

// Asks for one address family and runs the channel's event loop until the callback sets `done`.
// `deadline` is a point in time, so the caller can spread one limit over two calls.
Pending lookup_family(ares_channel ch, const QString& host, int port, int family, Clock::time_point deadline,
                      const Interrupted& interrupted) {
    Pending pending;
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    // The callback may run before this returns, for instance for a name in the hosts file; the
    // loop below is then skipped.
    ares_getaddrinfo(ch, name.constData(), service.constData(), &hints, on_addrinfo, &pending);

    while (!pending.done) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const bool stopped = interrupted && interrupted();
        if (left.count() <= 0 || stopped) {
            // Cancelling makes the callback run now, while `pending` still exists. It stores
            // c-ares' own wording for a cancelled query, so the real reason has to be written
            // after it.
            ares_cancel(ch);  // calls back with ARES_ECANCELLED
            pending.result.ok = false;
            // Any status but ARES_ENODATA keeps lookup_with() from going on to IPv6, so an
            // interruption ends the whole lookup.
            pending.status = ARES_ETIMEOUT;
            pending.result.error =
                stopped ? QStringLiteral("interrupted") : QStringLiteral("no answer within the time limit");
            break;
        }
        // Caps one sleep at 0.1 s, so the flag is looked at about ten times a second even when no
        // server answers.
        if (interrupted) left = std::min(left, std::chrono::microseconds(INTERRUPTION_CHECK_US));
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int nfds = ares_fds(ch, &readers, &writers);
        // Splits the microseconds as select() wants them: 1500000 becomes 1 s and 500000 us.
        timeval maxwait{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
        timeval tv{};
        // Picks the shorter of our limit and c-ares' next time-out, so that a silent server is
        // given up on time.
        timeval* wait = ares_timeout(ch, &maxwait, &tv);
        select(nfds, &readers, &writers, nullptr, wait);
        // Called even when select() saw no traffic, because this is also where c-ares notices an
        // expired query and moves on to the next server.
        ares_process(ch, &readers, &writers);
    }
    return pending;
}

// IPv4 first, one query at a time: with both families in flight, c-ares 1.18 misses a refused
// port (the second send eats the error) and waits out the whole per-server time-out instead.
Lookup lookup_with(ares_channel ch, const QString& host, int port, int totalMs,
                   const Interrupted& interrupted) {
    // Both families share this deadline: if IPv4 takes 3 s of 10 s, IPv6 has 7 s left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    Pending v4 = lookup_family(ch, host, port, AF_INET, deadline, interrupted);
    // ARES_ENODATA means that the name exists but has no IPv4 address, the one case where asking
    // for IPv6 can help. An unknown name or a time-out is final.
    if (v4.result.ok || v4.status != ARES_ENODATA) return v4.result;
    return lookup_family(ch, host, port, AF_INET6, deadline, interrupted).result;
}

// The resolver's own wording for a failure, as a clause: the log line that quotes it adds the
// full stop. Windows' text (gai_strerror is FormatMessage's, in wide or narrow form by UNICODE)
// is a sentence of its own with a full stop and a line break.
QString system_error_text(int rc) {
#ifdef _WIN32
    QString text = QString::fromWCharArray(gai_strerrorW(rc)).trimmed();
#else
    QString text = QString::fromLocal8Bit(gai_strerror(rc)).trimmed();
#endif
    while (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

// Asks the operating system for both families at once and keeps its order. getaddrinfo() blocks
// and cannot be cancelled, so this takes no interruption flag.
Lookup os_lookup(const QString& host, int port) {
    Lookup out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    int rc = getaddrinfo(name.constData(), service.constData(), &hints, &res);
    if (rc != 0) {
        out.error = system_error_text(rc);
        return out;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        QString text = address_text(a->ai_addr);
        if (!text.isEmpty() && !out.addresses.contains(text)) out.addresses << text;
    }
    freeaddrinfo(res);
    out.ok = !out.addresses.isEmpty();
    if (!out.ok) out.error = QStringLiteral("no address");
    return out;
}

// Host names ignore case, so "Example.com" and "example.com" on port 443 share the key
// "example.com:443".
QString host_key(const QString& host, int port) {
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

}  // namespace

bool is_ip_literal(const QString& host) {
    QString h = host;
    // Takes the brackets off a literal as written in a URL: "[::1]" is tested as "::1".
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) h = h.mid(1, h.size() - 2);
    const QByteArray text = h.toLatin1();
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.constData(), buf) == 1 || inet_pton(AF_INET6, text.constData(), buf) == 1;
}

Lookup resolve(const QString& host, int port, const Interrupted& interrupted) {
    if (is_ip_literal(host)) {
        Lookup l;
        l.ok = true;
        l.addresses << host;
        return l;
    }
    State& s = state();
    const QString key = host_key(host, port);
    Resolver system;
    QStringList servers;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto kept = s.addresses.constFind(key);
        if (kept != s.addresses.constEnd()) {
            Lookup l;
            l.ok = true;
            l.addresses = *kept;
            // The switch clears the kept addresses, so the ones found after it came from the
            // fallback servers.
            l.fallback = !s.servers.isEmpty();
            return l;
        }
        system = s.system;
        servers = s.servers;
        generation = s.generation;
    }
    // Outside the lock: a slow name must not hold up the lookups of others.
    Lookup result;
    if (!servers.isEmpty()) {
        // Without a channel, `result` stays failed and carries the reason that make_channel()
        // wrote into it.
        auto channel = make_channel(servers, s.perServerMs, &result.error);
        if (channel) result = lookup_with(channel->ch, host, port, s.totalMs, interrupted);
        result.fallback = true;
    } else {
        result = system ? system(host, port) : os_lookup(host, port);
    }
    if (result.ok) {
        std::lock_guard<std::mutex> lock(s.mutex);
        // If the switch comes while a system lookup is running, the generation goes from 0 to 1
        // and no longer matches. The caller still gets its answer, but it is not kept, so later
        // lookups ask the fallback servers.
        if (s.generation == generation) s.addresses.insert(key, result.addresses);
    }
    return result;
}

bool known(const QString& host, int port) {
    if (is_ip_literal(host)) return true;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.addresses.contains(host_key(host, port));
}

// Leaves the servers alone: a switch made in an earlier run stays in force.
void forget_addresses() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.addresses.clear();
    ++s.generation;
}

bool switch_to_fallback(const QStringList& servers) {
    State& s = state();
    QString error;
    // Built once here only to know that it can be; each lookup then builds its own.
    if (!make_channel(servers, s.perServerMs, &error)) return false;
    // Servers, addresses and generation change under one lock, so resolve() cannot pair the new
    // servers with an old address.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.servers = servers;
    s.addresses.clear();
    ++s.generation;
    return true;
}

bool switched() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.servers.isEmpty();
}

// Addresses already kept stay valid, so the new resolver is asked only for names not yet known.
// After the switch resolve() does not call it.
void set_system_resolver(Resolver resolver) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.system = std::move(resolver);
}

Resolver os_resolver() {
    return os_lookup;
}

void reset_for_tests() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.servers.clear();
    // An empty resolver makes resolve() use os_lookup() again.
    s.system = nullptr;
    s.addresses.clear();
    ++s.generation;
}

// Neither reads nor fills the kept addresses, and leaves `fallback` false in the result.
Lookup ask_servers(const QStringList& servers, const QString& host, int port, int perServerMs, int totalMs,
                   const Interrupted& interrupted) {
    QString error;
    auto channel = make_channel(servers, perServerMs, &error);
    if (!channel) {
        Lookup l;
        l.error = error;
        return l;
    }
    return lookup_with(channel->ch, host, port, totalMs, interrupted);
}

}  // namespace dns
