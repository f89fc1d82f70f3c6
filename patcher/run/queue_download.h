#pragma once
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "patcher/disk/file_chain.h"
#include "patcher/run/run_report.h"

class QueueHost;
class TransferEngine;
class StagedFile;

// Carries out the download queue as a pipeline: several files fetched at once through the
// engine, whole or as deltas, each into a temporary file beside its target, installed (renamed
// into place), logged and reported strictly in queue order, as the one-at-a-time run did. The
// retry rules, the DNS switch and the abort are the worker's, per file. The first file that
// fails for good ends the run once every file before it is installed; nothing after it is
// installed. Fetching ahead never needs more room than a one-at-a-time run (RoomBudget), and
// stops while the head of the queue is being retried.
class QueueDownload {
public:
    // How one queued name is fetched and where it goes; a plan per file.
    struct Item {
        QString name;    // the queue's name, as logged and reported
        QString remote;  // the URL asked for
        FileChain::Plan plan;
        // A delta against the file's local copy, tried before any download of it. When it fails
        // the file is downloaded whole, with one INFO line, and no retry is counted.
        struct Delta {
            QString remote;
            qint64 size = -1;  // the result's size as the index gives it; -1 when it does not
        };
        std::optional<Delta> delta;
        // What the file will take on the disk when nothing better is known: its old version's
        // size (-1 without one).
        qint64 sizeHint = -1;
        // Why the file may not be fetched at all; the run ends there when it reaches the head.
        QString refusal;
        // A pack whose index is the next item. A pack and an index that do not match break the
        // client: the pack is fetched only once its index has started (the index's place checked),
        // both must be replaceable before either is installed, the index goes in last, and an
        // index that fails for good leaves both as they were.
        bool pairedWithNext = false;
    };

    // Files fetched at once, and how far past the head of the queue they may run.
    static constexpr int PARALLEL = 6;
    static constexpr int LOOKAHEAD = 64;

    QueueDownload(QueueHost& worker, TransferEngine& engine, std::vector<Item> items);
    ~QueueDownload();

    // True when every file was installed; false after the abort or an interruption.
    bool run();
    // The body bytes this run's transfers received, as the run's speed counted them.
    qint64 bytesHeard() const { return heard + arrived; }

private:
    struct Entry;
    struct Line;

    void startMore();
    bool roomFor(int index) const;
    void startTry(int index);
    bool prepareTry(int index, const QString& url, QString* failure);
    void transferEnded(int index, const Transfer::Result& result);
    void fileEnded(int index, const Transfer::Result& result);
    void deltaEnded(int index, const Transfer::Result& result);
    void beginSync(int index);
    // A finished flush makes the file Ready, or fails its try.
    void settle(int index);
    // The file at `index` is a pack that goes in only together with the next file.
    bool paired(int index) const;
    // The head, or the index its pack goes in with: what a one-at-a-time run would fetch now.
    bool atHead(int index) const;
    // `keepPart`: the chain holds a part that the next try continues.
    void tryFailed(int index, const QString& failure, bool keepPart = false);
    // The delta way is over for this file: its download follows, as its first try.
    void deltaFailed(int index, const QString& failure);
    // The file fails for good with the download's reason; `failure` says why, in the log.
    void cannotDownload(int index, const QString& failure);
    // `reason` is logged; the window shows why in a player's words (`failure` says why).
    void failForGood(int index, const QString& reason, const QString& failure);
    // Installs the ready files at the head; false when the run ended there.
    bool advanceHead();
    bool install(int index);
    void announce(int index);
    void reportHead();
    // The bytes of every transfer since the last look: the total bar, the run's speed, and
    // whether the server has been silent long enough to say so.
    void measure();
    // Takes the bytes the file received since the last look, before its body is let go.
    void takeBytes(Entry& e);
    void showRetry(int index, const QString& failure);
    void log(int index, Line line);
    void discardAll();

    QueueHost& worker;
    TransferEngine& engine;
    std::vector<std::unique_ptr<Entry>> entries;
    int head = 0;
    // Files from here on are not started: the first file that failed for good, or the end.
    int startLimit = 0;
    int running = 0;
    QueueBytes bytes;
    RunSpeed speed;
    SilenceWatch silence;
    qint64 arrived = 0;  // taken since the last look
    qint64 heard = 0;
    int shownTotal = -1;
    KeyedText beforeSilence;
};

// The plan of a queued name: a ".bz" name is unpacked into the name without it.
QueueDownload::Item plan_queue_item(const QString& name, const QString& remote);
