/*
 * Checks a published release, in a folder or behind a URL, against its patch list and its signed
 * manifest. run_verify goes from cheap to costly: options, list, manifest and reserved values,
 * then names and fingerprints, then the content of the files on several threads, and last the
 * deltas and self-update files. Release hides whether bytes come from disk or the network, and
 * Problems gathers findings from all threads, so one run can report many. Findings end the run
 * early at two points: before the client files are listed, because later steps rely on the
 * reserved values, and in quick mode.
 */
#include "verify.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "cli.h"
#include "config/config.h"
#include "config/projects.h"
#include "deltas.h"
#include "fetch.h"
#include "patcher/release/manifest.h"
#include "patcher/release/names.h"
#include "patcher/release/patchlist.h"
#include "patcher/release/queue.h"
#include "progress.h"
#include "publish.h"
#include "signing.h"
#include "streams.h"

namespace fs = std::filesystem;

namespace {

bool is_url(const std::string& s) {
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

bool is_http_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

// Where the release's files are read from: a folder, or URLs.
class Release {
public:
    Release(std::string target, std::string caFile) : target(std::move(target)), caFile(std::move(caFile)) {}

    bool remote() const { return is_url(target); }

    // `unreachable`: the server could not be reached at all.
    bool patch_list(std::string* text, std::string* error, bool* unreachable) const {
        *unreachable = false;
        if (!remote()) {
            std::ifstream in(fs::u8path(target) / "patchlist", std::ios::binary);
            if (!in) {
                *error = "no patchlist in " + target;
                return false;
            }
            std::ostringstream buffer;
            buffer << in.rdbuf();
            *text = buffer.str();
            return true;
        }
        Fetcher fetcher(caFile);
        // A target ending in "/" is the release's folder; otherwise it is taken as the URL of the
        // list itself.
        const std::string url = target.back() == '/' ? target + "patchlist" : target;
        const bool fetched = fetcher.get_text(url, text, error);
        *unreachable = !fetched && fetcher.unreachable();
        return fetched;
    }

    // `where` is a path relative to the folder, or a full URL.
    StreamResult check(Fetcher& fetcher, const std::string& where, bool bzip2,
                       std::string* keep = nullptr) const {
        // Both branches hash the unpacked content when `bzip2` is set, so callers can compare the
        // result with the listed fingerprint either way.
        if (!remote()) return crc_of_file((fs::u8path(target) / fs::u8path(where)).u8string(), bzip2, keep);
        CrcSink sink(bzip2, keep);
        std::string error;
        const bool fetched = fetcher.get(
            where, [&sink](const char* d, std::size_t n) { return sink.feed(d, n); }, &error);
        // finish runs even after a failed fetch, because bad data found by the sink says more than
        // the broken transfer. If the sink has no complaint, the fetch error is used; without that
        // test a .bz of which nothing arrived would pass as an empty file.
        StreamResult r = sink.finish();
        if (!fetched && r.ok) {
            r.ok = false;
            r.error = error;
        } else if (!r.ok) {
            r.error += " (" + where + ")";
        }
        return r;
    }

    // Where a file beside the patch list is: its path in the folder, or its URL.
    std::string beside_list(const std::string& file) const {
        if (!remote()) return file;
        const QUrl list(QString::fromStdString(target.back() == '/' ? target + "patchlist" : target));
        // Resolving replaces the last part of the path, so a list at ".../r/patchlist" and the
        // file "x.json" give ".../r/x.json".
        return list.resolved(QUrl(QString::fromStdString(file))).toString().toStdString();
    }

    // The reason for a failure is dropped: callers use this for files that may be absent and
    // decide themselves what that means.
    bool text(Fetcher& fetcher, const std::string& where, std::string* body) const {
        std::string error;
        if (remote()) return fetcher.get_text(where, body, &error);
        std::ifstream in(fs::u8path(target) / fs::u8path(where), std::ios::binary);
        if (!in) return false;
        std::ostringstream buffer;
        buffer << in.rdbuf();
        *body = buffer.str();
        return true;
    }

private:
    std::string target;
    std::string caFile;
};

// Findings that make the release fail. add may be called from the workers, and the lock covers the
// progress output too. `lines` is read without the lock, which is right only before the workers
// start or after they are joined.
struct Problems {
    explicit Problems(Progress& progress) : progress(progress) {}
    Progress& progress;
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        progress.problem(line);
    }
};

// The deltas beside the files, when the release has an index of them.
// Returns what was proven of them, for the closing line; empty when the release has none.
std::string check_deltas(const Release& release, const PatchList& list, const QString& patchUrl,
                         const std::string& localFolder, const QString& packExtension, const VerifyOptions& o,
                         Problems& problems) {
    const std::vector<std::string>& previous = o.previous;
    Fetcher fetcher(o.caFile);
    // Gives a full URL, percent-encoded, for a remote release and a path relative to the folder
    // for a local one, the two forms Release::text takes.
    auto where = [&](const std::string& file) {
        const QString relative = QString(DELTA_FOLDER) + QString::fromStdString(file);
        return release.remote() ? (patchUrl + url_encode_path(relative)).toStdString()
                                : localFolder + relative.toStdString();
    };
    std::string index;
    // Deltas are optional, so a missing index is a finding only when --previous asked for them to
    // be applied.
    if (!release.text(fetcher, where("index"), &index)) {
        if (!previous.empty()) problems.add("--previous given, but the release has no deltas/index");
        return {};
    }
    std::string proven;
    // The callbacks supply, in order, a file's listed fingerprint, whether it travels as .bz, and
    // the bytes of a delta; the last one receives remarks. That one picks out the closing count by
    // its wording, so the text " applied and matching" must stay the same here and in
    // verify_deltas.
    const auto found = verify_deltas(
        index,
        [&](const std::string& name) {
            // Cleaned the same way as the fingerprints in run_verify; a name that is not listed
            // gives an empty string.
            QString value = list.value(QString::fromStdString(name)).value_or(QString()).trimmed();
            return value.remove('\r').remove('\n').toStdString();
        },
        [&](const std::string& name) {
            return travels_compressed(file_extension(QString::fromStdString(name)), packExtension);
        },
        [&](const std::string& file, std::string* bytes, std::string* error) {
            if (release.text(fetcher, where(file), bytes)) return true;
            *error = "cannot be read";
            return false;
        },
        previous,
        [&](const std::string& line) {
            // The count comes last, and goes into the closing line.
            if (line.find(" applied and matching") != std::string::npos)
                proven = line;
            else
                problems.progress.say("note: " + line);
        });
    for (const std::string& p : found) problems.add(p);
    // Without --previous nothing was applied, so the line is cut at its first comma and a hint
    // takes the place of the rest.
    if (previous.empty()) proven = proven.substr(0, proven.find(',')) + " (give --previous to apply them)";
    return proven;
}

}  // namespace

VerifyOptions verify_options(const CommandLine& line, std::vector<std::string>* errors) {
    VerifyOptions o;
    // at(0) throws if there is no positional argument, so the caller has to make sure of one.
    o.target = line.positional.at(0);
    o.publicKeys = line.values("--key");
    o.caFile = line.value("--ca");
    o.projectId = line.value("--project");
    // 0 stands for one thread per hardware thread, settled in run_verify.
    o.threads = static_cast<unsigned>(count_option(line, "--threads", 0, 1024, 0, errors));
    o.previous = line.values("--previous");
    o.quiet = line.has("--quiet");
    o.quick = line.has("--quick");
    // File names are appended to the release's URL, so it is the folder's (ending in "/") or the
    // list's own; anything else would name a file beside the intended folder.
    if (is_url(o.target)) {
        const std::string mistake = base_url_mistake("URL", o.target);
        // A list URL is no folder URL, so what base_url_mistake says is ignored if the path ends
        // in "/patchlist" and the URL is otherwise well formed. run_verify relies on these two
        // endings when it cuts the folder out of the target.
        const bool listUrl = QUrl(QString::fromStdString(o.target)).path().endsWith("/patchlist");
        if (!mistake.empty() && !(listUrl && is_http_url(QString::fromStdString(o.target))))
            errors->push_back(mistake);
    }
    return o;
}

// Returns 0 if nothing was found wrong, 1 if the list cannot be read or there are findings, and 2
// if the check cannot be set up: an unknown project, an unusable key, or a release that names no
// project when --project is absent.
int run_verify(const VerifyOptions& o) {
    Progress progress("verify", o.quiet);
    Problems problems(progress);
    const Release release(o.target, o.caFile);
    // The command line's own mistakes first: nothing is fetched for them.
    if (!o.projectId.empty() && !find_project(QString::fromStdString(o.projectId))) {
        std::fprintf(stderr, "verify: --project '%s': unknown project (expected one of: %s)\n",
                     o.projectId.c_str(), project_ids().c_str());
        return 2;
    }
    // The order is kept, since signedBy later indexes this list.
    QVector<QByteArray> publicKeys;
    for (const std::string& file : o.publicKeys) {
        std::string key, error;
        if (!sodium_ready() || !load_public_key(file, &key, &error)) {
            std::fprintf(stderr, "verify: %s\n", error.c_str());
            return 2;
        }
        publicKeys << QByteArray::fromStdString(key);
    }

    // The list before anything read beside it: a server that is down says so, rather than
    // seeming to serve a release without a project.
    std::string text, error;
    bool unreachable = false;
    if (!release.patch_list(&text, &error, &unreachable)) {
        if (unreachable) {
            const QUrl url(QString::fromStdString(o.target));
            // QUrl::port gives -1 when the URL names no port, and then only the host is printed.
            const std::string server =
                url.host().toStdString() + (url.port() >= 0 ? ":" + std::to_string(url.port()) : "");
            std::fprintf(stderr, "verify: cannot connect to %s (%s)\n", server.c_str(), error.c_str());
        } else {
            std::fprintf(stderr, "verify: cannot read the patch list: %s\n", error.c_str());
        }
        return 1;
    }

    // The project gives the pack extension, so which files travel as .bz: --project, else the
    // project the release names.
    QJsonObject described;
    {
        Fetcher fetcher(o.caFile);
        std::string json;
        // A missing or malformed file leaves `described` empty. That is an error only if the
        // project has to come from it; the sizes merely feed the progress display.
        if (release.text(fetcher, release.beside_list(RELEASE_FILE), &json))
            described = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    }
    std::string projectId = o.projectId;
    if (projectId.empty()) {
        projectId = described.value("project").toString().toStdString();
        if (projectId.empty()) {
            std::fprintf(stderr,
                         "verify: the release does not name its project (no %s with one): give --project ID "
                         "(one of: %s)\n",
                         RELEASE_FILE, project_ids().c_str());
            return 2;
        }
    }
    // An unknown --project was turned away at the start, so a failure here concerns the name from
    // the release file, as the message says.
    const Project* project = find_project(QString::fromStdString(projectId));
    if (!project) {
        std::fprintf(stderr, "verify: %s '%s': unknown project (expected one of: %s)\n", RELEASE_FILE,
                     projectId.c_str(), project_ids().c_str());
        return 2;
    }

    // Bad bytes become U+FFFD when decoded, so encoding again gives other bytes: 0xFF comes back
    // as EF BF BD. The signature is checked over the original `text`, not over this decoded form.
    const QString decoded = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    if (decoded.toUtf8() != QByteArray(text.data(), static_cast<int>(text.size())))
        problems.add("the patch list is not valid UTF-8");
    PatchList list = parse_patch_list(decoded);

    // The signed manifest beside the list. With --key it must be there and sign this list.
    const std::string listWhere = release.remote()
                                      ? (o.target.back() == '/' ? o.target + "patchlist" : o.target)
                                      : std::string("patchlist");
    // Set only when verify_release accepted the signature with one of the given keys. hasManifest
    // says no more than that both files could be read, and a manifest without its .sig counts as
    // none.
    std::optional<Manifest> manifest;
    std::string manifestText, signature;
    Fetcher listFetcher(o.caFile);
    const bool hasManifest = release.text(listFetcher, listWhere + ".manifest", &manifestText) &&
                             release.text(listFetcher, listWhere + ".manifest.sig", &signature);
    // Index into publicKeys of the key that matched; it is used only where `manifest` is set.
    int signedBy = -1;
    if (!publicKeys.isEmpty()) {
        QString why;
        if (!hasManifest)
            why = "the release has no signed manifest (" + QString::fromStdString(listWhere) +
                  ".manifest and .sig)";
        else
            manifest = verify_release(publicKeys, QByteArray::fromStdString(manifestText),
                                      QByteArray::fromStdString(signature), QByteArray::fromStdString(text),
                                      &why, &signedBy);
        if (!manifest) problems.add(why.toStdString() + ": keyed launchers refuse the whole release");
    } else if (hasManifest) {
        progress.say("note: the release is signed (give --key to check the signature)");
    }
    // The records launchers judge by the clock and their project, signature checked or not.
    QString unreadable;
    QStringList mirrors;
    if (const std::optional<Manifest> m =
            hasManifest ? parse_manifest(QByteArray::fromStdString(manifestText), &unreadable)
                        : std::nullopt) {
        // UTC, so the verdict does not depend on the time zone of the machine.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::string expires = format_expiry(m->expires).toStdString();
        const std::string which = "release " + std::to_string(m->release);
        // The verified manifest is preferred; without --key the mirrors come from an unverified
        // one and only decide where files are read.
        mirrors = manifest ? manifest->mirrors : m->mirrors;
        if (m->project != project->id)
            problems.add(which + " is signed for project " + m->project.toStdString() + ": launchers of " +
                         project->id.toStdString() + " refuse it");
        // Expiry in the past is a finding and fails the run. Less than 7 * 86400 = 604800 seconds
        // ahead, say 6 days, it is a warning sent straight to the progress output, so the run can
        // still succeed.
        if (m->expires < now)
            problems.add(which + " expired at " + expires +
                         ": launchers refuse it a day later; re-sign it (patchtool resign)");
        else if (now.secsTo(m->expires) < 7 * 86400)
            progress.problem("warning: " + which + " expires at " + expires +
                             ", within 7 days: re-sign it (patchtool resign)");
        else
            progress.say("note: " + which + ", expires at " + expires);
    } else if (hasManifest && publicKeys.isEmpty()) {
        // Only without --key; with it, verify_release is the one to judge the manifest.
        problems.add("the manifest cannot be read (" + unreadable.toStdString() +
                     "): keyed launchers refuse the whole release");
    }

    // Read before the loop over list.entries(), which treats what it finds there as client files.
    const std::optional<QString> versionText = take_reserved(list, "Version");
    const std::optional<QString> newPatchUrl = take_reserved(list, "NewPatchUrl");
    const std::optional<QString> newScriptUrl = take_reserved(list, "NewScriptUrl");
    const std::optional<QString> patchUrl = take_reserved(list, "PatchUrl");
    bool versionOk = false;
    // versionOk stays false both for a missing Version and for text such as "12a", so one test
    // covers both.
    const int version = versionText ? versionText->trimmed().toInt(&versionOk) : 0;
    if (!versionOk) problems.add("Version is missing or not an integer");
    for (const auto& [name, value] :
         {std::pair{"NewPatchUrl", newPatchUrl}, std::pair{"NewScriptUrl", newScriptUrl},
          std::pair{"PatchUrl", patchUrl}})
        if (!value || !is_http_url(*value))
            problems.add(std::string(name) + " is missing or not an http(s) URL");
    // The last line says what failed, for a script's log.
    const auto failed = [&] {
        // Printed even with --quiet, so a failed run still leaves a line.
        std::printf("verify: %s %s: %zu problem(s)\n", o.target.c_str(),
                    o.quick ? "fails the quick check" : "is incomplete", problems.lines.size());
        return 1;
    };
    // Must stay ahead of the code below, which dereferences the three URLs without testing them
    // again. Findings about the list's encoding or its manifest stop the run here as well.
    if (!problems.lines.empty()) return failed();

    // A mirror serves a copy of the release under its own URL: its files are checked there.
    QString filesBase = *patchUrl;
    // A release published with --release-folders keeps its files in the folder PatchUrl ends in.
    const std::string releaseFolder = release_subfolder(*patchUrl);
    std::string localFolder;
    std::error_code noFolder;
    // If there is no such folder, localFolder stays empty and the files are looked for directly in
    // the target. The error_code overload keeps a failed lookup from throwing.
    if (!release.remote() && !releaseFolder.empty() &&
        fs::is_directory(fs::u8path(o.target) / releaseFolder, noFolder))
        localFolder = releaseFolder + "/";
    if (release.remote()) {
        QString folder = QString::fromStdString(o.target);
        // The target ends in "/" or in "/patchlist", so cutting those 9 letters leaves the folder
        // with its slash, the form in which it is looked up among the mirrors.
        if (!folder.endsWith('/')) folder.chop(QStringLiteral("patchlist").size());
        // An exact text match. For any other folder the files are still fetched from PatchUrl,
        // even though the list itself was read elsewhere.
        if (mirrors.contains(folder)) {
            filesBase = folder + QString::fromStdString(releaseFolder.empty() ? "" : releaseFolder + "/");
            progress.say("note: " + folder.toStdString() +
                         " is a mirror of the release; its files are checked there");
        }
    }

    // The client files.
    const QString packExtension = project->pack_extension;
    const QString indexExtension = project->index_extension;
    NameTable names(launcher_files(project->log_file, project->lock_file));
    // Lower case only, because fingerprint_hex writes lower case and the comparison is by text.
    static const QRegularExpression fingerprintPattern(QStringLiteral("^[0-9a-f]{8}$"));
    // One file to check. `where` is in the form Release::check takes, `expected` is the listed
    // fingerprint of the unpacked content, and `bzip2` tells whether to unpack on the way.
    struct Item {
        std::string name, where, expected;
        bool bzip2;
    };
    std::vector<Item> items;
    for (const auto& [name, value] : list.entries()) {
        const std::string n = name.toStdString();
        QString expected = value.trimmed();
        expected.remove('\r').remove('\n');
        const NameVerdict verdict = names.admit(name);
        if (verdict != NameVerdict::Ok) {
            problems.add(escaped_for_log(name).toStdString() + ": launchers refuse this name (" +
                         verdict_reason(verdict).toStdString() + ")");
            // A refused name is not fetched. The findings below do not skip the entry, so its
            // content is checked as well.
            continue;
        }
        if (!fingerprintPattern.match(expected).hasMatch())
            problems.add(n + ": fingerprint '" + expected.toStdString() +
                         "' is not eight lower-case hex digits");
        const QString ext = file_extension(name);
        if (!ext.isEmpty() && ext == indexExtension) {
            // Swaps the extension: of a 10-character name with a 4-character extension the first 6
            // are kept and the pack extension is added.
            const QString pack = name.left(name.size() - ext.size()) + packExtension;
            if (!list.value(pack)) problems.add(n + ": no entry for its pack file " + pack.toStdString());
        }
        // Only the name asked for gains ".bz"; the finding, the fingerprint and the manifest entry
        // go by the plain name.
        const bool bzip2 = travels_compressed(ext, packExtension);
        const QString travelling = bzip2 ? name + ".bz" : name;
        const std::string where = release.remote() ? (filesBase + url_encode_path(travelling)).toStdString()
                                                   : localFolder + travelling.toStdString();
        items.push_back({n, where, expected.toStdString(), bzip2});
    }

    // True if the listed version is higher than the one this build carries; an equal version
    // brings no self-update.
    const bool updating = version > Config::currentVersion;
    const auto plain = [](const QString& url) { return QUrl(url).scheme() == "http"; };
    // A folder does not tell under which URL its list will be served, so PatchUrl stands in for
    // it.
    const bool listOverHttp = release.remote() ? plain(QString::fromStdString(o.target)) : plain(*patchUrl);
    // One plain-http URL among them is enough for this finding.
    if (updating && !hasManifest && (listOverHttp || plain(*newPatchUrl) || plain(*newScriptUrl)))
        problems.add("an unsigned self-update on a plain-http release: every launcher refuses it");
    // Tests the verified manifest only, so without --key nothing is said about missing launcher or
    // script entries.
    if (updating && manifest && (!manifest->launcher || !manifest->script))
        problems.add("the signed manifest names no new launcher and script");

    // The light check a cron job can run often: everything above, nothing fetched per file.
    if (o.quick) {
        if (!problems.lines.empty()) return failed();
        std::string proven = std::to_string(items.size()) + " client files listed (not fetched)";
        // The key is named by its first 16 hex digits, which is 8 of its 32 bytes.
        if (manifest)
            proven += ", the list signed by key " + publicKeys[signedBy].toHex().left(16).toStdString() +
                      "… for " + project->id.toStdString() + ", release " +
                      std::to_string(manifest->release) + " expires " +
                      format_expiry(manifest->expires).toStdString();
        else
            proven += hasManifest ? "; signature not checked (no --key)" : "; unsigned";
        if (!o.quiet)
            std::printf("verify: %s passes the quick check: %s\n", o.target.c_str(), proven.c_str());
        return 0;
    }

    // release.json's sizes give the progress a total; without them it counts files.
    std::uint64_t expectedBytes = 0;
    // A file without a size counts as 0, so the total may be too low; nothing but the progress
    // display depends on it.
    const QJsonObject sizes = described.value("sizes").toObject();
    for (const Item& item : items)
        expectedBytes +=
            static_cast<std::uint64_t>(sizes.value(QString::fromStdString(item.name)).toDouble());
    std::atomic<std::uint64_t> checkedBytes{0};
    progress.start("checking", expectedBytes, items.size());
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when the number is unknown, hence at least one thread.
    const unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        // The workers use the locals of this function by reference, so they must be joined before
        // it returns.
        workers.emplace_back([&] {
            // One Fetcher per thread, so that no transfer state is shared between workers.
            Fetcher fetcher(o.caFile);
            // The atomic increment hands out each index once. With 3 items and 2 threads, 0, 1 and
            // 2 are given out, and each thread stops when it draws 3 or more.
            for (std::size_t i; (i = next++) < items.size();) {
                const Item& item = items[i];
                const StreamResult r = release.check(fetcher, item.where, item.bzip2);
                checkedBytes += r.size;
                progress.advance(r.size);
                progress.file_done();
                const QString name = QString::fromStdString(item.name);
                // One finding per file at most: an unreadable file first, then a wrong CRC-32, and
                // only then the signed SHA-256 and size.
                if (!r.ok)
                    problems.add(item.name + ": " + r.error);
                else if (fingerprint_hex(r.crc) != item.expected)
                    problems.add(item.name + ": content fingerprint " + fingerprint_hex(r.crc) +
                                 " differs from the listed " + item.expected);
                else if (manifest && (manifest->files.value(name).sha256 != r.sha256 ||
                                      manifest->files.value(name).size != static_cast<qint64>(r.size)))
                    problems.add(item.name + ": content differs from the signed SHA-256 and size");
            }
        });
    }
    // From here on problems.lines and checkedBytes no longer change and can be read freely.
    for (auto& w : workers) w.join();
    progress.finish("checked " + std::to_string(items.size()) + " files (" + size_text(checkedBytes) +
                    ") in " + seconds_text(progress.seconds()));

    // Given filesBase rather than PatchUrl, so the deltas of a mirror are checked on the mirror.
    const std::string deltasProven =
        check_deltas(release, list, filesBase, localFolder, packExtension, o, problems);

    // The self-update files: required when launchers of this build would update.
    Fetcher fetcher(o.caFile);
    for (const QString& url : {*newPatchUrl, *newScriptUrl}) {
        // Empty without a verified manifest, or if that manifest does not name the file; the
        // comparison below is then skipped.
        const std::optional<SignedFile> signedFile =
            manifest ? (url == *newPatchUrl ? manifest->launcher : manifest->script) : std::nullopt;
        std::string where;
        if (release.remote()) {
            where = url.toStdString();
        } else {
            // In a folder the file is found by the last part of its URL, under SELF_UPDATE_FOLDER;
            // the rest of the URL plays no part.
            const QString file = QUrl(url).fileName();  // decoded
            where = localFolder + SELF_UPDATE_FOLDER + file.toStdString();
        }
        // These files are read as .bz whatever their extension, and the signed hash and size are
        // those of the unpacked content.
        const StreamResult r = release.check(fetcher, where + ".bz", true);
        if (!r.ok) {
            // Without an update in the list the file may be missing or broken. A readable one that
            // differs from the signed values is a finding even then.
            if (updating) problems.add(url.toStdString() + ".bz: " + r.error);
            continue;
        }
        if (signedFile && (signedFile->sha256 != r.sha256 || signedFile->size != static_cast<qint64>(r.size)))
            problems.add(url.toStdString() + ": content differs from the signed SHA-256 and size");
        else if (updating && !hasManifest)
            progress.say("note: " + url.toStdString() +
                         " is unsigned: launchers with an update key refuse it");
    }

    if (!problems.lines.empty()) return failed();
    // One line of what was proven, so that a script's log says it.
    std::string proven = std::to_string(items.size()) + " client files (" + size_text(checkedBytes) +
                         ") match their listed CRC-32";
    // Any finding has ended the run by now, so a set manifest means that the files matched it. The
    // other branch is reached only without --key, since a failed signature check has already been
    // reported as a finding.
    if (manifest)
        proven += ", their SHA-256 and sizes signed by key " +
                  publicKeys[signedBy].toHex().left(16).toStdString() + "…";
    else
        proven += hasManifest ? "; signature not checked (no --key)" : "; unsigned";
    if (!deltasProven.empty()) proven += "; " + deltasProven;
    // Can say "present" because, when updating, an unreadable self-update file is a finding and
    // does not get this far.
    proven +=
        updating ? "; self-update present" + std::string(manifest ? " and signed" : "") : "; no self-update";
    if (!o.quiet) std::printf("verify: %s is complete: %s\n", o.target.c_str(), proven.c_str());
    return 0;
}
