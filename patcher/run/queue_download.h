#pragma once
#include <QString>
#include <QStringList>
#include <QVector>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "patcher/disk/file_chain.h"
#include "patcher/run/run_report.h"
#include "patcher/run/scheduler.h"

class Flusher;
class HostLookups;
class QueueHost;
class TransferEngine;
class StagedFile;

// Carries out the download queue's plan (Scheduler): several files fetched at once through the
// engine, whole or as deltas, each into a temporary file beside its target, installed (renamed
// into place), logged and reported strictly in queue order, as the one-at-a-time run did. Every
// decision (what starts, waits, is retried, cancelled for room, when the run ends) is the
// scheduler's; this class only starts transfers, flushes and installs files, writes the log and
// tells the window, and reports back what happened.
class QueueDownload {
public:
    // How one queued name is fetched and where it goes; a plan per file.
    struct Item {
        QString name;    // the queue's name, as logged and reported
        QString remote;  // the URL asked for, on the primary server
        QString path;    // the same file under a mirror's base URL; empty: the primary alone has it
        FileChain::Plan plan;
        // A delta against the file's local copy, tried before any download of it. When it fails
        // the file is downloaded whole, with one INFO line, and no retry is counted.
        struct Delta {
            QString remote;
            QString path;      // under a mirror's base URL
            qint64 size = -1;  // the result's size as the index gives it; -1 when it does not
        };
        std::optional<Delta> delta;
        // Why the file may not be fetched at all; the run ends there when it reaches the head.
        QString refusal;
        // A pack whose index is the next item. A pack and an index that do not match break the
        // client: the pack is fetched only once its index has started (the index's place checked),
        // both must be replaceable before either is installed, the index goes in last, and an
        // index that fails for good leaves both as they were.
        bool pairedWithNext = false;
        // A text kept in memory instead of a file (the list, the manifest, its signature, the
        // delta index): the most it may hold, checked as it arrives; -1 for a file.
        qint64 textLimit = -1;
        bool utf8 = false;  // a text that must be UTF-8
        // A 404 answers the question (no delta index): no retry, no switch of resolvers.
        bool absentIsAnswer = false;
        // Without a signed size, the size the release says the file has once installed: for the
        // total bar and the room rule only; -1 when it says none.
        qint64 sizeHint = -1;
    };

    // What kind of run the queue is: the client files, or a file or text fetched alone (the
    // list, the manifest, the self-update, the delta index) through the same engine and rules.
    struct Role {
        const char* routine = "downloadFile";  // of the switch of resolvers' line
        bool clientFiles = true;               // "file k of n" and the total bar follow it
        // A file that fails for good ends the run with its lines; otherwise the caller is told
        // (failure()) and says it in its own words.
        bool abortsRun = true;
        int maxRetries = -1;  // -1: the configured retries
        // Base URLs that serve the same files as the primary (each ends in "/"): every item with
        // a path may come from any of them too.
        QStringList mirrors;
    };

    static constexpr int PARALLEL = Scheduler::PARALLEL;
    static constexpr int LOOKAHEAD = Scheduler::LOOKAHEAD;

    QueueDownload(QueueHost& worker, TransferEngine& engine, std::vector<Item> items);
    QueueDownload(QueueHost& worker, TransferEngine& engine, std::vector<Item> items, Role role);
    ~QueueDownload();

    // True when every file was installed; false after the abort or an interruption.
    bool run();
    // The body bytes this run's transfers received, as the run's speed counted them.
    qint64 bytesHeard() const { return heard + arrived; }
    // Of a queue that stopped at a file without ending the run: why.
    const Failure& failure() const { return stoppedBy; }
    // Of an installed entry: its text, where its transfer ended, whether it spoke https on every hop.
    const QByteArray& text(int index) const;
    QString finalUrl(int index) const;
    bool overHttps(int index) const;

private:
    struct Staging;
    struct Line;
    using Event = Scheduler::Event;
    using Action = Scheduler::Action;

    // Feeds the events waiting and carries out what the scheduler answers, until none is left.
    void drain();
    void post(Event event);
    long long sinceStart() const;
    void carryOut(const Action& action);
    // A try failed with `failure`; `keepPart`: the chain holds a part the next try continues.
    void tryFailed(int index, const Failure& failure, bool keepPart = false);

    // A try starts once its host is resolved: at once when its address is known, else when the
    // lookup (off this thread, one per host) ends; meanwhile the other files go on.
    void startTry(int index, bool byDelta, int attempt, int source);
    void pollLookups();
    void beginTry(int index);
    QString sourceUrl(int index, bool byDelta, int source) const;
    QString sourceName(int source) const;
    void movedOn(const Action& action);
    void askList(int index);
    void dropSource(const Action& action);
    void stalled(const Action& action);
    // Follows the player's pause: the scheduler told, the status line saying it, the pause's
    // length kept out of the run's speed and time left.
    void followPause();
    // Stops the file's transfer for the pause, keeping a plain body's part for the next try.
    void hold(int index);
    // Continues the file from the part an earlier run kept for it, when it is the file asked
    // for now; removes the part otherwise.
    void takeKeptPart(int index);
    // The window is leaving: each part that can be continued stays on the disk for the next start.
    void keepParts();
    void stopForLeaving();
    bool prepareTry(int index, int attempt, Failure* failure);
    bool openSink(int index, bool byDelta, bool continues);
    void transferEnded(int index, const TransferTypes::Result& result);
    void sourceMultiplexes(int index);
    bool sourceKnownMultiplexing(int index) const;
    void bodyEnded(int index, const TransferTypes::Result& result);
    void beginSync(int index);
    // Finished flushes: the file is ready, or its try failed.
    void pollFlushes();
    void waitForWork();
    void install(int index, int partner);
    bool replaceable(int index);
    bool commit(int index);
    void cancel(int index);
    void switchResolvers(int index);
    void wholeInstead(int index);
    void abortAt(int index, FailureKind reason);
    // The file's lines and "file k of n" as it reaches the head; `showBar`: its bar from 0 too.
    void announce(int index, bool showBar = true);
    void announceHead();
    void reportHead();
    // The bytes of every transfer since the last look: the total bar, the run's speed, whether
    // the server has been silent long enough to say so, and each file's room for the scheduler.
    void measure();
    void watchSilence(std::chrono::steady_clock::time_point now, qint64 fresh);
    // The total line's bytes done of the total and the time left, about once a second.
    void showLeft(std::chrono::steady_clock::time_point now);
    // Takes the bytes the file received since the last look, before its body is let go.
    void takeBytes(Staging& s);
    void showRetry(const Action& retry);
    // While the head waits out a busy server, the line counts the seconds down.
    void showBusyWait();
    void log(int index, Line line);
    void discardAll();
    bool fitsBeforeStart();
    int total() const { return static_cast<int>(files.size()); }

    QueueHost& worker;
    TransferEngine& engine;
    Role role;
    Failure stoppedBy;
    bool gaveUp = false;
    std::vector<std::unique_ptr<Staging>> files;
    // Finished files to the disk, off this thread, before their renames. Declared after the
    // files: it ends first, once done with them.
    std::unique_ptr<Flusher> flusher;
    std::unique_ptr<HostLookups> lookups;
    std::unique_ptr<Scheduler> scheduler;
    int engineParallel = PARALLEL;  // the engine's bounds before this queue
    int engineRequests = 0;
    std::vector<bool> multiplexedSources;  // the scheduler was told that it speaks HTTP/2
    std::deque<Event> inbox;
    QueueBytes bytes;
    RunSpeed speed;
    SilenceWatch silence;
    TimeLeft timeLeft;
    QString shownLeft;
    std::chrono::steady_clock::time_point leftShownAt;
    qint64 arrived = 0;  // taken since the last look
    qint64 heard = 0;
    int shownTotal = -1;
    KeyedText beforeSilence;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    // The head's wait for a busy server: when it ends, and the seconds last shown.
    int busyFile = -1;
    std::chrono::steady_clock::time_point busyUntil;
    long long busyShown = -1;
    bool paused = false;
    // Run within another queue: the pause is that queue's to follow once this one is done, so
    // its transfers do not go on unheld while this one waits for the resume.
    bool within = false;
    std::chrono::steady_clock::time_point pausedAt;
    KeyedText beforePause;  // the current line the pause replaced
};

// The plan of a queued name: a ".bz" name is unpacked into the name without it.
QueueDownload::Item plan_queue_item(const QString& name, const QString& remote);
