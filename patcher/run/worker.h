#pragma once
#include <QHash>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <climits>
#include <memory>
#include <optional>

#include "config/translations.h"
#include "patcher/disk/file_sink.h"
#include "patcher/net/transfer_types.h"
#include "patcher/release/delta_index.h"
#include "patcher/release/manifest.h"
#include "patcher/release/patchlist.h"
#include "patcher/run/communication.h"
#include "patcher/run/queue_download.h"
#include "patcher/run/queue_host.h"
#include "patcher/run/run_report.h"
#include "patcher/run/scheduler.h"

class Logger;

class TransferEngine;  // every transfer of the run: texts, the self-update, the client files

// One patch run on its own thread. No Q_OBJECT on purpose: our tr(key, fallback) must hide
// QObject::tr, which would otherwise win overload resolution for string literals.
class Patcher : public QThread, public QueueHost {
public:
    explicit Patcher(PatcherCommunication* comm, QObject* parent = nullptr);
    ~Patcher() override;

    void setLogger(Logger* logger);
    QString tr(const QString& key, const QString& fallback) const;
    // Logs the reason, emits aborted, enableButtons then finished, returns false; the run then stops.
    bool abort(const QString& reason);
    // The same with the reason by key (logged as rendered now) and a detail for the window.
    bool abort(const KeyedText& reason, const QString& detail = {});
    // Logs `reason`; the window shows `sentence`, with `detail` (the URL) on hover.
    bool abort(const QString& reason, const KeyedText& sentence, const QString& detail) override;
    // statusTotal and statusCurrent with their keyed twins.
    void showTotal(const KeyedText& text) override;
    void showCurrent(const KeyedText& text) override;
    // True after abort, and after a transfer stopped by requestInterruption (which emits nothing:
    // the window is leaving). Every later step returns false at once.
    bool aborted() const override { return hasAborted; }
    bool isInterruptionRequested() const override { return QThread::isInterruptionRequested(); }
    // QThread::wait, and on true everything the run did is visible to the caller in a way
    // ThreadSanitizer sees too (Qt's own ordering is a futex inside its uninstrumented library).
    // The window waits through this before it lets go of what the run used.
    bool waitForEnd(unsigned long ms = ULONG_MAX);

    // The file's fingerprint; nothing when it cannot be opened or read (the caller logs).
    std::optional<QString> getCRC32(const QString& fileName);
    // Unpacks `path` (ending in ".bz") beside itself and deletes it; aborts on failure. When the
    // output is not what `expected` says and `mismatch` is given, says why there and returns
    // false without aborting: the download is then tried again.
    bool bz2Decompress(const QString& path, const FileExpectations& expected = {},
                       QString* mismatch = nullptr);

    // The text, or nothing when it could not be fetched (said at ERROR). `limit`: the most its
    // body may bring (-1: a patch list's bound); a longer body stops the transfer.
    QString downloadString(const QString& remote, qint64 limit = -1);
    // `expected` is what the installed file must be (once unpacked, for a ".bz"); a file that
    // differs is a failed attempt. `mirrored`: a file below the primary's base URL may come from
    // the mirrors too, when its signed hash decides what it is.
    bool downloadFile(const QString& remote, const QString& local, bool forceExtract = false,
                      const FileExpectations& expected = {}, bool mirrored = false);
    Resolved _ensure_resolves(const QString& url, const dns::Lookup& lookup, Failure* failure) override;
    void override_dns() override;
    // Tests shorten the transfer limits (defaults: 15 s to connect, 30 s without data, 60 s
    // under 1 KiB/s).
    void setTransferTimeouts(int connectMs, int stallMs, int lowSpeedSeconds = 60);
    // The player's limit over all transfers, bytes per second (0: none); any thread, any time.
    void setSpeedLimit(qint64 bytesPerSecond) { speedLimit.store(bytesPerSecond); }
    qint64 speedLimitNow() const { return speedLimit.load(); }
    // The player's pause: every transfer stops, keeping what arrived, until it is lifted; the
    // run then goes on where each file stopped. Any thread, any time.
    void setPaused(bool paused) { pauseWanted.store(paused); }
    bool pauseRequested() const override { return pauseWanted.load(); }

    std::optional<PatchList> getPatchFile(const QString& mirror);
    std::optional<QString> getRemove(const QString& index);
    // Keyed, when the primary's list could not be fetched: the list from the first mirror of
    // the build that has one; its URL, or `listUrl` when none has. Unkeyed editions never do:
    // nothing would check what a mirror sends.
    QString listFromMirror(const QString& listUrl);
    // Ends the run on a patch list that could not be fetched or used, saying why.
    void abortOnList(const QString& listUrl);
    // Ends the run on a reserved entry of the list that is missing or malformed, with its line.
    void abortOnEntry(const QString& entry, const QString& listUrl);
    // Takes PatchUrl out of the list: the URL, or nothing when it is missing or no http(s) URL.
    std::optional<QString> takePatchUrl();
    bool updateFiles(const QString& currentMirror);
    // The mirrors' bases for the files under `patchUrl`: the build's and, keyed, the signed
    // manifest's, each with the part of `patchUrl` past the primary's base.
    QStringList fileMirrors(const QString& patchUrl) const;
    bool updateMySelf(int newVersion, const QString& remotePatchUrl, const QString& remoteScriptUrl);

    std::optional<PatchList> patchFile;
    // Where the last successful downloadString/downloadFile ended, after redirects; empty until
    // one succeeds.
    QString lastFinalUrl;
    // Whether that transfer spoke https on every hop, the URL asked for included. The unkeyed
    // self-update trusts a transfer only then.
    bool lastOverHttps = false;
    // The body of the last successful downloadString, as its bytes.
    QByteArray lastBody;
    // Why the last downloadString failed; none when it succeeded.
    std::optional<FailureKind> lastFetchFailure;
    // Whether the patch list came over https on every hop.
    bool listOverHttps = false;
    // The release's signed manifest, checked; only in an edition with an update key.
    std::optional<Manifest> manifest;
    Sha256 manifestSha256{};  // of the manifest's bytes, for the release state

protected:
    void run() override;

private:
    TransferEngine& engine();
    TransferTypes::Limits transferLimits() const;
    // The key's text as shown, with its fixed text as fallback.
    QString text(const QString& key) const override;
    // A text alone, through the queue: its bytes, or nothing with why in `failure` (nothing is
    // logged but the switch of resolvers; an interruption leaves aborted()). With `mirrors`, it
    // may come from each of them too, at `path` below it, as a client file may.
    std::optional<QByteArray> fetchText(const QString& remote, qint64 limit, const char* routine, bool utf8,
                                        bool absentIsAnswer, Failure* failure, const QString& path = {},
                                        const QStringList& mirrors = {});
    bool stopForInterruption(const QString& remote) override;
    // Keyed: fetches the manifest and its signature, checks the list (in lastBody) against them
    // and the release against the ones accepted before; aborts (or was interrupted) and returns
    // false when it is not a release to use. Unkeyed: true.
    bool checkRelease(const QString& listUrl);
    // Keyed: remembers the accepted release as installed completely (the one release older than
    // the highest that a later run still accepts).
    void recordCompleteRelease();
    // What the file a queue entry installs must be, from the list and the signed manifest.
    FileExpectations expectationsFor(const QString& queued) const;
    // False, saying why, when a try could not put its file in place (the game holds it open).
    bool canReplace(const QString& local, Failure* failure) override;
    // Fetches the list again, once per run; true when it changed, verified like the first (keyed)
    // and is now the run's, its reserved entries taken out but PatchUrl.
    bool takeChangedList() override;
    QByteArray listBytes;  // the list the run holds, as fetched
    QString listSource;    // where it came from
    bool listFetchedAgain = false;
    bool listReplaced = false;  // the client files are checked again against the new list

    std::unique_ptr<TransferEngine> engineImpl;
    std::atomic<qint64> speedLimit{0};
    std::atomic<bool> pauseWanted{false};
    int connectTimeoutMs = 15000;
    int stallTimeoutMs = 30000;
    int lowSpeedSeconds = 60;
    bool hasAborted = false;
    // Set as run() returns; read by waitForEnd and the destructor.
    std::atomic<bool> runEnded{false};
    struct RunEnd {
        std::atomic<bool>& ended;
        ~RunEnd() { ended.store(true, std::memory_order_release); }
    };

    // Deltas (delta_update.cpp): the server's index, fetched once per run with a queue, and only
    // when a queued file has a local copy (a file without one cannot come as a delta).
    void fetchDeltaIndex(const QString& mirror, const QStringList& queue);
    // An unkeyed release's sizes (release.json), hints for the total bar and the room rule.
    void fetchSizeHints(const QString& mirror);
    // Gives each queued file whose local copy is a delta's reference that delta: the queue
    // fetches it instead of the whole file. `fingerprints` holds the check's; a pack pulled by
    // its index is fingerprinted here.
    void planDeltas(std::vector<QueueDownload::Item>& items, const QString& mirror,
                    const QHash<QString, std::optional<QString>>& fingerprints);
    DeltaIndex deltaIndex;
    QHash<QString, qint64> sizeHints;
};
