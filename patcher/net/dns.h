#pragma once
#include <QString>
#include <QStringList>
#include <functional>

// Host-name lookups of the process. Until the switch they go to the system resolver; after
// it, to a c-ares stub resolver that asks only the fallback servers. An address found is kept
// for the run, so each host and port is looked up once whatever the number of its files. Any
// thread may look up, several at once (each fallback lookup has a channel of its own).
namespace dns {

struct Lookup {
    bool ok = false;
    QStringList addresses;  // numeric, IPv6 without brackets
    QString error;
    bool fallback = false;  // asked of the fallback servers (after the switch)
};

using Resolver = std::function<Lookup(const QString& host, int port)>;

// A host that is an IP literal needs no lookup.
bool is_ip_literal(const QString& host);

// True when the caller wants the lookup to end now.
using Interrupted = std::function<bool()>;

// Looks `host` up with the resolver in force, or answers with the address kept from an earlier
// lookup. A fallback lookup ends early, failed, once `interrupted` holds (asked about ten times
// a second). A failure is not kept: the next try asks again.
Lookup resolve(const QString& host, int port, const Interrupted& interrupted = {});
// True when resolve() would answer at once: an IP literal, or an address kept.
bool known(const QString& host, int port);
// A run begins: what earlier runs found is looked up again. The switch forgets too.
void forget_addresses();

// Takes over every later lookup with a stub resolver asking `servers` ("ip[:port]") in order,
// 2 s per server and 10 s per lookup. False (nothing changed) when it cannot be built.
bool switch_to_fallback(const QStringList& servers);
bool switched();

// The resolver used before the switch; the default asks the operating system. Tests inject
// a failing one so the fallback is exercised without touching the machine's resolver.
void set_system_resolver(Resolver resolver);
Resolver os_resolver();

// Undoes the switch and the injection (tests only: the switch is otherwise permanent).
void reset_for_tests();

// One lookup with a fresh stub resolver, without switching; exposed for tests.
Lookup ask_servers(const QStringList& servers, const QString& host, int port, int perServerMs = 2000,
                   int totalMs = 10000, const Interrupted& interrupted = {});

}  // namespace dns
