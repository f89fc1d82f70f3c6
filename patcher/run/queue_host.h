#pragma once
#include <QSet>
#include <QString>

#include "config/translations.h"
#include "patcher/net/dns.h"
#include "patcher/net/failure.h"

class Logger;
class PatcherCommunication;

// What the download queue asks of the run that drives it: the window's channel, the log, the
// texts and the run's rules. The worker is the one host; the queue knows nothing more of it, so
// the queue and the worker do not include each other.
class QueueHost {
public:
    explicit QueueHost(PatcherCommunication* comm) : comm(comm) {}
    virtual ~QueueHost() = default;

    PatcherCommunication* comm;
    Logger* logger = nullptr;
    bool _dns_overridden = false;
    // The current line as last shown, to show again when a silence ends.
    KeyedText lastCurrent;
    // Servers ("scheme://host:port") that answered this run over HTTP/2: the run's connections
    // stay open, so a later queue's files to them are streams from their first round on.
    QSet<QString> multiplexingOrigins;
    // Queues running now: a queue run within another (the list fetched again while the client
    // files' transfers go on) leaves the pause to the one it runs in.
    int queuesRunning = 0;

    virtual bool isInterruptionRequested() const = 0;
    // Whether the player has paused the run: transfers stop until it is resumed.
    virtual bool pauseRequested() const { return false; }
    // True once the run has aborted; every later step returns at once.
    virtual bool aborted() const = 0;
    // Logs `reason`; the window shows `sentence`, with `detail` (the URL) on hover. The run then
    // stops. Returns false.
    virtual bool abort(const QString& reason, const KeyedText& sentence, const QString& detail) = 0;
    // Stops a run the window is leaving, without telling it anything. Returns false.
    virtual bool stopForInterruption(const QString& remote) = 0;
    // statusTotal and statusCurrent with their keyed twins, so a language switch re-renders them.
    virtual void showTotal(const KeyedText& text) = 0;
    virtual void showCurrent(const KeyedText& text) = 0;
    // The key's text as shown, with its fixed text as fallback.
    virtual QString text(const QString& key) const = 0;
    // The end of a lookup of the URL's host, made off the queue's thread. LookAgain when the
    // system's resolver failed it and the resolvers are switched (now, with the line, or since it
    // began); No, saying why in `failure`, when it failed otherwise.
    enum class Resolved { Yes, LookAgain, No };
    virtual Resolved _ensure_resolves(const QString& url, const dns::Lookup& lookup, Failure* failure) = 0;
    virtual void override_dns() = 0;
    // The one switch to the fallback resolvers, with its line: "ROUTINE(REMOTE) failed: WHY;
    // overriding DNS and retrying", or `why` alone without a remote.
    void switchResolvers(const char* routine, const QString& remote, const QString& why);
    // False, saying why, when a try could not put its file in place (the game holds it open).
    virtual bool canReplace(const QString& local, Failure* failure) = 0;
    // A client file failed its check (asked at its first failed check, while the queue's other
    // transfers go on): true when the patch list on the server changed since the run took it and
    // the run now holds the new one, to check the files against again. Fetched once per run;
    // false at once after that.
    virtual bool takeChangedList() { return false; }
};
