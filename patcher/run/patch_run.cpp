// The patch run: patch list, self-update, client file check, in the fixed order of signals.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <utility>

#include "config/config.h"
#include "config/logger.h"
#include "config/translations.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/fingerprints.h"
#include "patcher/disk/kept_part.h"
#include "patcher/net/dns.h"
#include "patcher/release/manifest.h"
#include "patcher/release/queue.h"
#include "patcher/release/release_state.h"
#include "patcher/run/queue_download.h"
#include "patcher/run/run_report.h"
#include "patcher/run/worker.h"
#include "platform/platform.h"

namespace {

// A reserved URL entry must be an absolute http or https URL: transfers speak nothing else.
bool is_http_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// A decimal integer, surrounding whitespace allowed; false when it is none or does not fit.
bool parse_version(const std::optional<QString>& text, int* value) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!text) return false;
    const QString trimmed = text->trimmed();
    if (!decimal.match(trimmed).hasMatch()) return false;
    bool ok = false;
    *value = trimmed.toInt(&ok);
    return ok;
}

// "Needs update" lines written one by one in a run; the rest are counted in one line.
constexpr int MAX_NEEDS_UPDATE_LINES = 1000;

}  // namespace

std::optional<PatchList> Patcher::getPatchFile(const QString& mirror) {
    const QString text = downloadString(mirror);
    if (text.isEmpty()) return std::nullopt;
    return parse_patch_list(text);
}

QString Patcher::listFromMirror(const QString& listUrl) {
    if (Config::updateKeys().isEmpty() || hasAborted || !lastFetchFailure ||
        *lastFetchFailure == FailureKind::Interrupted)
        return listUrl;
    // The build's mirrors, then those the last accepted release signed: an operator who added a
    // mirror to the manifest reaches players whose primary is down without a new build.
    QStringList mirrors = Config::mirrorBaseUrls;
    for (const QString& mirror : read_release_state(release_state_path(Config::projectId)).mirrors)
        if (!mirrors.contains(mirror) && mirror != Config::patchBaseUrl) mirrors << mirror;
    for (const QString& mirror : mirrors) {
        const QString url = mirror + Config::patchListFile;
        LOG_INFO(logger, QStringLiteral("The primary server's patch list could not be fetched: "
                                        "the patch list from the mirror %1")
                             .arg(url));
        patchFile = getPatchFile(url);
        if (patchFile || hasAborted) return url;
    }
    return listUrl;
}

void Patcher::abortOnList(const QString& listUrl) {
    const bool webPage = !lastFetchFailure && looks_like_web_page(lastBody);
    if (webPage)
        LOG_ERROR(
            logger, QStringLiteral("Il server ha risposto con una pagina web invece del patchlist"),
            QStringLiteral("the body from %1 begins as HTML: a network's login page (captive portal) or "
                           "a web server's own page")
                .arg(lastFinalUrl));
    abort(KeyedText{list_failure_key(lastFetchFailure, webPage), {}}, listUrl);
}

void Patcher::abortOnEntry(const QString& entry, const QString& listUrl) {
    LOG_ERROR(logger, QStringLiteral("Voce %1 assente o non valida nel patchlist").arg(entry),
              QStringLiteral("the patch list's reserved entry is missing, empty or malformed"));
    abortOnList(listUrl);
}

std::optional<QString> Patcher::takePatchUrl() {
    const std::optional<QString> url = getRemove(QStringLiteral("PatchUrl"));
    if (!url || !is_http_url(*url)) return std::nullopt;
    return url;
}

bool Patcher::checkRelease(const QString& listUrl) {
    manifest.reset();
    const QVector<QByteArray> keys = Config::updateKeys();
    if (keys.isEmpty()) return true;
    const QByteArray list = lastBody;
    QString why;
    QByteArray manifestText, signature;
    if (!downloadString(manifest_url(listUrl)).isEmpty())
        manifestText = lastBody;
    else
        why = QStringLiteral("the release has no manifest at %1").arg(manifest_url(listUrl));
    // A signature file is a few lines: a longer body stops as soon as it is one.
    if (why.isEmpty() && !downloadString(signature_url(listUrl), MAX_SIGNATURE_BYTES).isEmpty())
        signature = lastBody;
    else if (why.isEmpty())
        why = QStringLiteral("the release has no signature at %1").arg(signature_url(listUrl));
    int signedBy = -1;
    std::optional<Manifest> verified;
    if (why.isEmpty()) verified = verify_release(keys, manifestText, signature, list, &why, &signedBy);
    if (hasAborted) return false;  // interrupted
    if (!verified) {
        LOG_ERROR(logger, QStringLiteral("Patchlist non firmato dalla chiave di aggiornamento"), why);
        return abort(KeyedText{QStringLiteral("msg_error_manifest"), {}}, manifest_url(listUrl));
    }

    // Signed is not enough: an older signed release, or today's served forever, must not pass.
    const QString statePath = release_state_path(Config::projectId);
    const ReleaseState seen = read_release_state(statePath);
    const Sha256 offeredSha256 = sha256_of(manifestText);
    switch (judge_release(*verified, offeredSha256, Config::projectId, seen, QDateTime::currentDateTimeUtc(),
                          &why)) {
        case ReleaseVerdict::Accepted:
            break;
        case ReleaseVerdict::OtherProject:
            LOG_ERROR(logger, QStringLiteral("Manifest firmato per un altro progetto"), why);
            return abort(KeyedText{QStringLiteral("msg_error_manifest"), {}}, manifest_url(listUrl));
        case ReleaseVerdict::Older:
        case ReleaseVerdict::Altered:
            LOG_ERROR(logger, QStringLiteral("Release più vecchia di quella già accettata"), why);
            return abort(KeyedText{QStringLiteral("msg_error_rollback"), {}}, manifest_url(listUrl));
        case ReleaseVerdict::Expired:
            LOG_ERROR(logger, QStringLiteral("Release scaduta"), why);
            return abort(KeyedText{QStringLiteral("msg_error_expired"), {}}, manifest_url(listUrl));
    }
    const QByteArray& key = keys[signedBy];
    LOG_INFO(logger, QStringLiteral("Manifest verificato: chiave %1, release %2, scade il %3")
                         .arg(QString::fromLatin1(key.toHex().left(16)) +
                              (key == Config::updateKey ? QString() : QStringLiteral(" (successiva)")))
                         .arg(verified->release)
                         .arg(format_expiry(verified->expires)));
    // Written on every run, before any entry is used: a state the launcher cannot keep (a
    // folder, a link, a read-only file) would let the next run take an older release.
    QString failure;
    if (!write_release_state(statePath,
                             state_after_accepting(seen, verified->release, offeredSha256, verified->mirrors),
                             &failure)) {
        LOG_ERROR(logger, QStringLiteral("Impossibile salvare %1").arg(statePath), failure);
        return abort(KeyedText{QStringLiteral("msg_error_release_state"), {}}, statePath);
    }
    manifest = std::move(verified);
    manifestSha256 = offeredSha256;
    return true;
}

void Patcher::recordCompleteRelease() {
    if (!manifest) return;
    const QString statePath = release_state_path(Config::projectId);
    QString failure;
    if (!write_release_state(statePath, state_after_completing(read_release_state(statePath), manifestSha256),
                             &failure))
        LOG_ERROR(logger, QStringLiteral("Impossibile salvare %1").arg(statePath), failure);
}

bool Patcher::takeChangedList() {
    if (listFetchedAgain || listSource.isEmpty() || hasAborted) return false;
    listFetchedAgain = true;
    std::optional<PatchList> fresh = getPatchFile(listSource);
    if (hasAborted || !fresh || fresh->isEmpty() || lastBody == listBytes) return false;
    const QByteArray freshBytes = lastBody;
    const std::optional<PatchList> held = std::exchange(patchFile, std::move(fresh));
    if (!checkRelease(listSource)) {
        patchFile = held;
        return false;
    }
    listBytes = freshBytes;
    for (const char* reserved : {"Version", "NewPatchUrl", "NewScriptUrl"})
        getRemove(QString::fromLatin1(reserved));
    LOG_INFO(logger, QStringLiteral("The patch list on the server changed during the run: the client files "
                                    "are checked again against the new one"));
    listReplaced = true;
    return true;
}

std::optional<QString> Patcher::getRemove(const QString& index) {
    if (!patchFile) return std::nullopt;
    return take_reserved(*patchFile, index);
}

bool Patcher::updateFiles(const QString& currentMirror) {
    showTotal({QStringLiteral("status_checking_files"), {}});
    LOG_INFO(logger, QStringLiteral("Controllo le versioni dei file"));

    const QueueRules rules{Config::packExtension,
                           Config::indexExtension,
                           Config::clientRepair,
                           text("log_not_found"),
                           launcher_files(Config::logFile, Config::lockFile),
                           text("log_unreadable")};
    const QString needsUpdate = text("log_needs_update");
    const QVector<QPair<QString, QString>> entries =
        patchFile ? patchFile->entries() : QVector<QPair<QString, QString>>{};

    // First the names the check will fingerprint, in list order, so that every core can read
    // them at once; the queue and its log lines then come from the results, in list order.
    QHash<QString, bool> present;
    auto exists = [&](const QString& name) {
        auto it = present.find(name);
        if (it == present.end()) it = present.insert(name, QFileInfo(name).isFile());
        return it.value();
    };
    const QStringList toFingerprint = names_to_fingerprint(entries, rules, exists);

    // A repair fingerprints every pack, which takes long: the window shows how far the check
    // is, in its own words, so the bar is not read as the list's download. It counts bytes, so a
    // few huge packs move the bar as they are read; files of no size at all count one by one.
    qint64 checkBytes = 0;
    for (const QString& name : toFingerprint) checkBytes += std::max<qint64>(0, QFileInfo(name).size());
    int shownPercent = -1;
    QString shownCheck;
    auto showCheck = [&](qint64 done, qint64 total, bool bytes) {
        const int percent = total > 0 ? static_cast<int>(std::min(done, total) * 100 / total) : 100;
        if (percent == shownPercent) return;
        shownPercent = percent;
        emit comm->checkProgress(percent);
        if (total <= 0) return;
        const KeyedText line = bytes ? KeyedText{QStringLiteral("status_checking_bytes"),
                                                 {QVariant::fromValue(bytes_of_total(done, total))}}
                                     : KeyedText{QStringLiteral("status_checking_count"), {done, total}};
        // The bar moves by percent, the words by what they show.
        if (render_text(line) != std::exchange(shownCheck, render_text(line))) showCurrent(line);
    };
    const bool byBytes = checkBytes > 0;
    if (!entries.isEmpty()) showCheck(0, byBytes ? checkBytes : toFingerprint.size(), byBytes);
    const auto crcs = crc32_of_files(
        toFingerprint, 0,
        [&](int done) {
            if (!byBytes) showCheck(done, toFingerprint.size(), false);
        },
        [this] { return isInterruptionRequested(); },
        byBytes ? std::function<void(qint64)>([&](qint64 read) { showCheck(read, checkBytes, true); })
                : std::function<void(qint64)>());
    // A repair reads gigabytes: leaving the window must not wait for the end of the check.
    if (isInterruptionRequested()) {
        hasAborted = true;
        LOG_INFO(logger, QStringLiteral("Controllo dei file interrotto"));
        return false;
    }
    QHash<QString, std::optional<QString>> fingerprints;
    for (int i = 0; i < toFingerprint.size(); ++i) {
        const auto& crc = crcs[static_cast<std::size_t>(i)];
        fingerprints.insert(toFingerprint[i],
                            crc ? std::optional<QString>(fingerprint_text(*crc)) : std::nullopt);
    }

    QueueProbe probe;
    probe.exists = exists;
    probe.fingerprint = [&](const QString& name) {
        const auto it = fingerprints.constFind(name);
        return it != fingerprints.constEnd() ? it.value() : getCRC32(name);
    };
    // The routine field names this function: __func__ would say "operator()" inside a lambda.
    // A list of a million changed entries must not write a log of a hundred megabytes.
    int needsUpdateLines = 0;
    probe.needsUpdate = [&](const QString& name, const QString& server, const QString& local) {
        if (++needsUpdateLines <= MAX_NEEDS_UPDATE_LINES && logger)
            logger->info("updateFiles", format_text(needsUpdate, {name, server, local}));
    };
    probe.unreadable = [this](const QString& name) {
        if (logger)
            logger->error("updateFiles", QStringLiteral("Impossibile leggere %1").arg(name),
                          QStringLiteral("the file exists but cannot be read; it is downloaded again"));
    };
    probe.refused = [this](const QString& name, NameVerdict verdict) {
        if (logger)
            logger->error("updateFiles",
                          QStringLiteral("Nome di file rifiutato: %1").arg(escaped_for_log(name)),
                          verdict_reason(verdict));
    };
    const QStringList downloadQueue = build_download_queue(entries, rules, probe);
    const qint64 checked = byBytes ? checkBytes : toFingerprint.size();
    showCheck(checked, checked, byBytes);
    if (needsUpdateLines > MAX_NEEDS_UPDATE_LINES)
        LOG_INFO(logger, QStringLiteral("Altri %1 file da aggiornare, non elencati (%2 in tutto)")
                             .arg(needsUpdateLines - MAX_NEEDS_UPDATE_LINES)
                             .arg(needsUpdateLines));

    if (!downloadQueue.isEmpty()) fetchDeltaIndex(currentMirror, downloadQueue);
    if (!downloadQueue.isEmpty() && !manifest) fetchSizeHints(currentMirror);
    // Fetched several at once, installed and reported in queue order.
    std::vector<QueueDownload::Item> items;
    for (const QString& name : downloadQueue) {
        items.push_back(plan_queue_item(name, currentMirror + url_encode_path(name)));
        items.back().path = url_encode_path(name);
        items.back().plan.expected = expectationsFor(name);
        // A client file cut short by a closed window or a kill is continued by the next start.
        items.back().plan.keepsPart = true;
        items.back().plan.name = name;
        items.back().plan.url = items.back().remote;
        if (!items.back().plan.expected.size)
            items.back().sizeHint = sizeHints.value(items.back().plan.target, -1);
        if (manifest && !items.back().plan.expected.sha256)
            items.back().refusal = QStringLiteral("the signed manifest names no such file");
    }
    for (int i = 0; i + 1 < downloadQueue.size(); ++i)
        items[static_cast<std::size_t>(i)].pairedWithNext =
            pack_of_index(downloadQueue[i + 1], rules) == downloadQueue[i];
    planDeltas(items, currentMirror, fingerprints);
    QueueDownload::Role role;
    role.mirrors = fileMirrors(currentMirror);
    if (!role.mirrors.isEmpty())
        LOG_INFO(
            logger,
            QStringLiteral("Mirrors for the client files: %1").arg(role.mirrors.join(QStringLiteral(", "))));
    if (!QueueDownload(*this, engine(), std::move(items), role).run()) return false;
    remove_unused_kept_parts();  // the client is complete: no later run continues them
    return true;
}

QStringList Patcher::fileMirrors(const QString& patchUrl) const {
    QStringList bases = Config::mirrorBaseUrls;
    if (manifest) bases += manifest->mirrors;
    // A mirror holds a copy of the primary's folder: a PatchUrl below that folder is found at
    // the same place below the mirror.
    const QString below =
        patchUrl.startsWith(Config::patchBaseUrl) ? patchUrl.mid(Config::patchBaseUrl.size()) : QString();
    QStringList mirrors;
    for (const QString& base : bases) {
        const QString mirror = base + below;
        if (base != Config::patchBaseUrl && mirror != patchUrl && !mirrors.contains(mirror))
            mirrors << mirror;
    }
    return mirrors;
}

FileExpectations Patcher::expectationsFor(const QString& queued) const {
    const QString installed = installed_name(queued);
    FileExpectations expected;
    if (const std::optional<QString> value = patchFile ? patchFile->value(installed) : std::nullopt) {
        QString crc = value->trimmed();
        crc.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
        expected.crc = crc;
    }
    if (manifest && manifest->files.contains(installed)) {
        const SignedFile& file = manifest->files[installed];
        expected.sha256 = file.sha256;
        expected.size = file.size;
    }
    return expected;
}

bool Patcher::updateMySelf(int newVersion, const QString& remotePatchUrl, const QString& remoteScriptUrl) {
    if (Config::currentVersion >= newVersion) {
        LOG_INFO(logger, QStringLiteral("Nessuna nuova versione disponibile"));
        return true;
    }
    // The launcher's own version, not the game's: the line says what is updated.
    showTotal({QStringLiteral("status_updating_launcher"), {newVersion}});
    LOG_INFO(logger, QStringLiteral("Nuova versione disponibile: %1").arg(newVersion));

    const QString launcher = Config::tempPatchFilePath;
    const QString script = Config::tempPatchScriptPath;
    // Nothing unauthenticated may stay behind for a later start to pick up.
    auto discard = [&] {
        for (const QString& f : {launcher, script, launcher + ".bz", script + ".bz"}) QFile::remove(f);
    };
    auto refuse = [&](const QString& why, const QString& url) {
        if (logger) logger->error("updateMySelf", QStringLiteral("Aggiornamento del patcher rifiutato"), why);
        discard();
        return abort(KeyedText{QStringLiteral("msg_error_download"), {url}}, url);
    };

    // Keyed, the signed manifest decides: its version (an old signed pair cannot come back
    // under a higher Version) and the new launcher's and script's hashes, each in its role.
    // Without a key the https rule does, and a list that came over plain http already fails it.
    FileExpectations launcherExpected, scriptExpected;
    if (manifest) {
        if (manifest->version != newVersion || !manifest->launcher || !manifest->script)
            return refuse(
                QStringLiteral("the signed manifest announces no new launcher and script for version %1")
                    .arg(newVersion),
                remotePatchUrl);
        launcherExpected.sha256 = manifest->launcher->sha256;
        launcherExpected.size = manifest->launcher->size;
        scriptExpected.sha256 = manifest->script->sha256;
        scriptExpected.size = manifest->script->size;
    } else if (!listOverHttps) {
        return refuse(
            QStringLiteral("no update key is configured and the patch list did not come over https"),
            remotePatchUrl);
    }

    // Keyed, the signed hashes decide what runs: the files may come from the mirrors too.
    if (!downloadFile(remotePatchUrl + ".bz", launcher + ".bz", true, launcherExpected,
                      manifest.has_value())) {
        discard();
        return false;
    }
    const bool launcherOverHttps = lastOverHttps;
    if (!downloadFile(remoteScriptUrl + ".bz", script + ".bz", true, scriptExpected, manifest.has_value())) {
        discard();
        return false;
    }
    const bool scriptOverHttps = lastOverHttps;

    if (!manifest && (!launcherOverHttps || !scriptOverHttps)) {
        return refuse(QStringLiteral("no update key is configured and %1 did not come over https")
                          .arg(!launcherOverHttps ? remotePatchUrl : remoteScriptUrl),
                      !launcherOverHttps ? remotePatchUrl : remoteScriptUrl);
    }

    QThread::msleep(1000);
    if (isInterruptionRequested()) return false;
    if (!platform::run_and_wait(script.toStdString(), QDir::currentPath().toStdString())) {
        if (logger)
            logger->error("updateMySelf", QStringLiteral("Impossibile avviare %1").arg(script),
                          QStringLiteral("the self-update script could not be started"));
        return abort(KeyedText{QStringLiteral("msg_error_update"), {}});
    }
    // The player may have left while the script ran; the window may be gone by now.
    if (isInterruptionRequested()) return false;
    return true;
}

void Patcher::run() {
    const RunEnd end{runEnded};
    // Addresses are kept for one run: a launcher left open does not keep a stale one.
    dns::forget_addresses();
    emit comm->disableButtons();
    showTotal({QStringLiteral("status_checking_updates"), {}});
    showCurrent({QStringLiteral("status_getting_version"), {Config::projectName}});
    LOG_INFO(logger, QStringLiteral("Download del patchlist..."));
    const QString primaryListUrl = Config::patchBaseUrl + Config::patchListFile;
    LOG_INFO(logger, QStringLiteral("Download della lista patch da %1").arg(primaryListUrl));

    patchFile = getPatchFile(primaryListUrl);
    // The manifest and signature come from where the list came from; the abort names the primary.
    const QString listUrl = patchFile ? primaryListUrl : listFromMirror(primaryListUrl);
    listBytes = lastBody;
    listSource = listUrl;
    listFetchedAgain = listReplaced = false;
    listOverHttps = lastOverHttps;
    if (!patchFile || patchFile->isEmpty()) {
        if (patchFile)
            LOG_ERROR(logger, QStringLiteral("Il patchlist non contiene voci"),
                      QStringLiteral("the body from %1 holds no entry of a patch list").arg(lastFinalUrl));
        abortOnList(primaryListUrl);
        return;
    }
    if (!checkRelease(listUrl)) return;
    LOG_INFO(logger, QStringLiteral("Patchlist scaricata con successo!"));

    showTotal({QStringLiteral("status_checking_patcher"), {}});
    LOG_INFO(logger, QStringLiteral("Controllo degli aggiornamenti del patcher."));
    const std::optional<QString> versionText = getRemove(QStringLiteral("Version"));
    const std::optional<QString> newPatchUrl = getRemove(QStringLiteral("NewPatchUrl"));
    const std::optional<QString> newScriptUrl = getRemove(QStringLiteral("NewScriptUrl"));
    // A broken PatchUrl must stop the run before any self-update.
    const std::optional<QString> patchUrl = takePatchUrl();

    int version = 0;
    QString broken;
    if (!parse_version(versionText, &version))
        broken = QStringLiteral("Version");
    else if (!newPatchUrl || !is_http_url(*newPatchUrl))
        broken = QStringLiteral("NewPatchUrl");
    else if (!newScriptUrl || !is_http_url(*newScriptUrl))
        broken = QStringLiteral("NewScriptUrl");
    else if (!patchUrl)
        broken = QStringLiteral("PatchUrl");
    if (!broken.isEmpty()) {
        abortOnEntry(broken, primaryListUrl);
        return;
    }

    LOG_INFO(logger, QStringLiteral("Versione corrente %1, versione del server %2")
                         .arg(Config::currentVersion)
                         .arg(version));
    if (!updateMySelf(version, *newPatchUrl, *newScriptUrl)) return;

    showTotal({QStringLiteral("status_checking_client"), {}});
    LOG_INFO(logger, QStringLiteral("Controllo degli aggiornamenti del client."));
    bool updated = updateFiles(*patchUrl);
    if (!updated && std::exchange(listReplaced, false)) {
        const std::optional<QString> newPatchUrl = takePatchUrl();
        if (!newPatchUrl) {
            abortOnEntry(QStringLiteral("PatchUrl"), primaryListUrl);
            return;
        }
        updated = updateFiles(*newPatchUrl);
    }
    if (!updated) return;
    recordCompleteRelease();
    emit comm->releaseInstalled(installed_release_text(
        manifest ? std::optional<qint64>(manifest->release) : std::nullopt, version, QDate::currentDate()));

    showCurrent({QStringLiteral("status_complete"), {}});
    showTotal({QStringLiteral("status_ready"), {}});
    emit comm->progressTotal(100);
    emit comm->progressCurrent(100);
    emit comm->enableButtons();
    LOG_INFO(logger, QStringLiteral("Patch terminata!"));
    emit comm->finished();
}
