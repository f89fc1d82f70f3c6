#pragma once
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>
#include <vector>

#include "patcher/file_chain.h"

class Patcher;
class TransferEngine;

// Carries out the download queue as a pipeline: several files fetched at once through the
// engine, each through its own chain into a temporary file, installed (renamed into place),
// logged and reported strictly in queue order, as the one-at-a-time run did. The retry rules,
// the DNS switch and the abort are the worker's, per file. The first file that fails for good
// ends the run once every file before it is installed; nothing after it is installed.
class QueueDownload {
public:
    // How one queued name is fetched and where it goes; a plan per file, so a file's body can
    // come from elsewhere (a delta) or flow through other stages.
    struct Item {
        QString name;    // the queue's name, as logged and reported
        QString remote;  // the URL asked for
        FileChain::Plan plan;
        // Another way to install the file (a delta), tried when it reaches the head of the queue,
        // before any download of it; false leaves the file to its download. Such a file is not
        // fetched ahead.
        std::function<bool()> installOtherwise;
        // Why the file may not be fetched at all; the run ends there when it reaches the head.
        QString refusal;
    };

    // Files fetched at once, and how far past the head of the queue they may run.
    static constexpr int PARALLEL = 6;
    static constexpr int LOOKAHEAD = 64;

    QueueDownload(Patcher& worker, TransferEngine& engine, std::vector<Item> items);
    ~QueueDownload();

    // True when every file was installed; false after the abort or an interruption.
    bool run();

private:
    struct Entry;
    struct Line;

    void startMore();
    void startTry(int index);
    void transferEnded(int index, const Transfer::Result& result);
    // `keepPart`: the chain holds a part that the next try continues.
    void tryFailed(int index, const QString& failure, bool keepPart = false);
    void failForGood(int index, const QString& reason);
    // Installs the ready files at the head; false when the run ended there.
    bool advanceHead();
    void announce(int index);
    void reportHead();
    void log(int index, Line line);
    void discardAll();

    Patcher& worker;
    TransferEngine& engine;
    std::vector<std::unique_ptr<Entry>> entries;
    int head = 0;
    int next = 0;
    bool stopStarting = false;
    int running = 0;
};

// The plan of a queued name: a ".bz" name is unpacked into the name without it.
QueueDownload::Item plan_queue_item(const QString& name, const QString& remote);
