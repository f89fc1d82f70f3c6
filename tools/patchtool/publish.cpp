#include "publish.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "changes.h"
#include "cli.h"
#include "config/config.h"
#include "config/projects.h"
#include "deltas.h"
#include "patcher/disk/file_codec.h"
#include "patcher/release/delta_index.h"
#include "patcher/release/manifest.h"
#include "patcher/release/names.h"
#include "patcher/release/patchlist.h"
#include "patcher/release/queue.h"
#include "platform/files.h"
#include "progress.h"
#include "signed_release.h"
#include "signing.h"
#include "streams.h"

namespace fs = std::filesystem;

std::string release_subfolder(const QString& patchUrl) {
    static const QRegularExpression folder(QStringLiteral("/(r[1-9][0-9]{0,17})/$"));
    const QRegularExpressionMatch match = folder.match(patchUrl);
    return match.hasMatch() ? match.captured(1).toStdString() : std::string();
}

namespace {

struct Job {
    std::string name;        // as listed in the patch list
    std::string source;      // absolute path of the input
    std::string travelling;  // relative path in OUT_DIR
    bool compress = false;
    std::uint64_t size = 0;
    // Unchanged since the release being replaced: its travelling form there, linked or copied
    // once it is checked to unpack to this very file.
    std::string reuse;
    std::optional<std::uint32_t> crc;  // computed when the old list may hold the same file
    std::optional<Sha256> sha256;      // the client file's, computed with `crc`
    std::string rebuilt;               // why a kept form was made again from the client file
    StreamResult result;
};

// The release OUT_DIR holds, as far as a publish over it needs.
struct OldRelease {
    bool present = false;
    std::map<std::string, ListedFile> files;
    std::map<std::string, Sha256> sha256;  // from its manifest, once it verified under a key given
    // Where its files are, below OUT_DIR: its release folder, empty when they lie beside the list.
    std::string folder;
};

OldRelease read_old_release(const fs::path& dir) {
    OldRelease old;
    const auto read = [&dir](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return QByteArray::fromStdString(text.str());
    };
    std::error_code ec;
    if (!fs::is_regular_file(dir / "patchlist", ec)) return old;
    old.present = true;
    const QByteArray listBytes = read("patchlist");
    PatchList list = parse_patch_list(QString::fromUtf8(listBytes));
    for (const char* reserved : {"Version", "NewPatchUrl", "NewScriptUrl"}) take_reserved(list, reserved);
    // The folder's own copy of the list must be this one: its files are what this list names.
    const std::string folder = release_subfolder(take_reserved(list, "PatchUrl").value_or(QString()));
    if (!folder.empty() && fs::is_directory(dir / folder, ec)) {
        std::ifstream in(dir / folder / "patchlist", std::ios::binary);
        std::ostringstream copy;
        copy << in.rdbuf();
        if (copy.str() == listBytes.toStdString()) old.folder = folder;
    }
    for (const auto& [name, value] : list.entries()) {
        bool ok = false;
        const std::uint32_t crc = value.trimmed().toUInt(&ok, 16);
        if (ok) old.files[name.toStdString()].crc = crc;
    }
    const QJsonObject sizes = QJsonDocument::fromJson(read(RELEASE_FILE)).object().value("sizes").toObject();
    for (auto& [name, file] : old.files) {
        const QJsonValue size = sizes.value(QString::fromStdString(name));
        if (size.isDouble() && size.toDouble() >= 0) file.size = static_cast<std::uint64_t>(size.toDouble());
    }
    return old;
}

// What a signed publish keeps of OUT_DIR: its release only when its manifest verifies under one
// of `publicKeys`, with the signed sizes and SHA-256s; otherwise nothing, and `why` says so.
OldRelease trusted_old_release(const fs::path& dir, const std::vector<std::string>& publicKeys,
                               std::string* why) {
    OldRelease old = read_old_release(dir);
    if (!old.present) return old;
    const FolderTrust trust = check_release_folder(dir.u8string(), publicKeys);
    if (!trust.manifest) {
        *why = trust.failure;
        return {};
    }
    for (auto it = trust.manifest->files.begin(); it != trust.manifest->files.end(); ++it) {
        const auto listed = old.files.find(it.key().toStdString());
        if (listed == old.files.end()) continue;
        listed->second.size = static_cast<std::uint64_t>(it.value().size);
        old.sha256[listed->first] = it.value().sha256;
    }
    return old;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `work(i)` for every i below `count` on `threads` threads.
template <typename Work>
void in_parallel(std::size_t count, unsigned threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) work(i);
        });
    for (auto& w : workers) w.join();
}

// The earlier versions deltas are made from, as the dry run describes them.
// For a dry run: the earlier versions given, with the CRC-32 of each folder's files that the
// new release lists (read here, as the publish would).
std::vector<EarlierVersion> earlier_versions(const std::vector<std::string>& dirs,
                                             const std::string& replaced,
                                             const std::map<std::string, std::uint32_t>& current) {
    std::vector<EarlierVersion> earlier;
    for (const std::string& dir : dirs) {
        EarlierVersion e;
        e.label = dir == replaced ? dir + " (being replaced)" : dir;
        const OldRelease old = read_old_release(fs::u8path(dir));
        e.release = old.present;
        for (const auto& [name, file] : old.files) e.listed[name] = file.crc;
        if (!e.release)
            for (const auto& [name, crc] : current) {
                const fs::path path = fs::u8path(dir) / fs::u8path(name);
                std::error_code ec;
                if (!fs::is_regular_file(path, ec)) continue;
                if (const auto c = crc32_of_file(QString::fromStdString(path.u8string())))
                    e.listed[name] = *c;
            }
        earlier.push_back(std::move(e));
    }
    return earlier;
}

// The deltas of the release in `out` whose frames are there, to be carried when they still apply.
std::vector<CarriedDelta> replaced_deltas(const fs::path& out) {
    QFile file(QString::fromStdString((out / DELTA_FOLDER / "index").u8string()));
    std::vector<CarriedDelta> deltas;
    if (!file.open(QIODevice::ReadOnly)) return deltas;
    for (const DeltaLine& d : parse_delta_index(file.readAll())) {
        std::error_code ec;
        if (!fs::is_regular_file(out / DELTA_FOLDER / fs::u8path(d.file.toStdString()), ec)) continue;
        deltas.push_back(
            {d.name.toStdString(), static_cast<std::uint32_t>(d.oldCrc.toUInt(nullptr, 16)),
             static_cast<std::uint32_t>(d.newCrc.toUInt(nullptr, 16)), d.file.toStdString(),
             d.size >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(d.size)) : std::nullopt});
    }
    return deltas;
}

// The release folders in `out` ("r7"), by number.
std::map<qint64, std::string> release_folders_in(const fs::path& out) {
    std::map<qint64, std::string> folders;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(out, ec)) {
        const QString name = QString::fromStdString(e.path().filename().u8string());
        if (e.is_directory(ec) && !release_subfolder("/" + name + "/").empty())
            folders[name.mid(1).toLongLong()] = name.toStdString();
    }
    return folders;
}

// A copy of `from` at `to` whose files are the same files (hard links; copies where no link can
// be made), so that what a server sends under them never changes.
bool link_tree(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().lexically_relative(from);
        if (it->is_directory(ec)) {
            fs::create_directories(target, ec);
        } else {
            fs::create_hard_link(it->path(), target, ec);
            if (ec) fs::copy_file(it->path(), target, ec);
        }
        if (ec) break;
    }
    if (ec) *error = "cannot keep " + from.u8string() + ": " + ec.message();
    return !ec;
}

// "www/" must name www itself, not a place inside it.
fs::path release_folder(const std::string& outDir) {
    fs::path outPath = fs::absolute(fs::u8path(outDir)).lexically_normal();
    if (!outPath.has_filename()) outPath = outPath.parent_path();
    std::error_code ec;
    return fs::weakly_canonical(outPath, ec);
}

bool readable_file(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::u8path(path), ec)) return false;
    std::FILE* file = platform::open_file(path, "rb");
    if (file) std::fclose(file);
    return file != nullptr;
}

// The project release.json in `out` names; empty when there is none.
std::string release_project(const fs::path& out) {
    QFile file(QString::fromStdString((out / RELEASE_FILE).u8string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.read(1 << 20)).object().value("project").toString().toStdString();
}

// Removes the scratch folder unless it was moved into place.
struct ScratchFolder {
    fs::path path;
    ~ScratchFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The scratch folders of earlier publishes into `out` that never finished; removed. Only while
// the publish lock is held: then no other publish is using them.
std::vector<std::string> remove_stale_scratch(const fs::path& out) {
    const std::string name = "." + out.filename().u8string();
    std::vector<fs::path> stale;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(out.parent_path(), ec)) {
        const std::string entry = e.path().filename().u8string();
        if (entry.rfind(name + ".publish-", 0) == 0 || entry.rfind(name + ".references-", 0) == 0)
            stale.push_back(e.path());
    }
    std::vector<std::string> removed;
    for (const fs::path& path : stale) {
        std::error_code removing;
        fs::remove_all(path, removing);
        if (!removing) removed.push_back(path.u8string());
    }
    return removed;
}

// Where a publish that had no one-step swap puts the release it replaces for a moment.
fs::path set_aside_path(const fs::path& out) {
    return out.parent_path() / fs::u8path("." + out.filename().u8string() + ".previous");
}

// Swaps the finished release into place so that a web server sees the old or the new one, never
// a mix. RENAME_EXCHANGE makes it one step. Without it (Windows, whose folders cannot be swapped
// or renamed over one that holds files) two renames: OUT_DIR aside, then the new release in. In
// between, OUT_DIR does not exist, so the server answers "not found" for the patch list and a
// launcher stops before it installs anything. A crash in between leaves OUT_DIR missing, the old
// release aside (`.OUT_DIR.previous`) and the new one in its scratch folder; the next publish
// puts the old one back before it reads OUT_DIR (restore_set_aside). A rename refused because a
// file inside is open (a web server on Windows sending it) fails the publish with OUT_DIR as it was.
bool swap_into_place(const fs::path& fresh, const fs::path& target, std::string* error) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::rename(fresh, target, ec);
        if (ec) *error = "cannot move the release into " + target.u8string() + ": " + ec.message();
        return !ec;
    }
    if (platform::exchange_folders(fresh.u8string(), target.u8string())) return true;
    const fs::path aside = set_aside_path(target);
    fs::remove_all(aside, ec);
    fs::rename(target, aside, ec);
    if (ec) {
        *error = "cannot move " + target.u8string() + " aside: " + ec.message();
        return false;
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        *error = "cannot move the release into " + target.u8string() + ": " + ec.message();
        std::error_code back;
        fs::rename(aside, target, back);
        if (back) *error += "; the previous release is in " + aside.u8string() + ": " + back.message();
        return false;
    }
    // The caller's scratch guard removes what the exchange would have left there.
    fs::rename(aside, fresh, ec);
    if (ec) fs::remove_all(aside, ec);
    return true;
}

// A release that a publish killed between its two renames left aside: put back when OUT_DIR is
// missing, removed when the new one made it into place. Under the publish lock, so that a
// publish in the middle of its renames is never undone. Returns the lines to print.
std::vector<std::string> restore_set_aside(const fs::path& out) {
    const fs::path aside = set_aside_path(out);
    std::error_code ec;
    if (!fs::exists(aside, ec)) return {};
    const platform::FolderLock lock(out.parent_path().u8string());
    if (!lock.held() || !fs::exists(aside, ec)) return {};
    if (fs::exists(out, ec)) {
        fs::remove_all(aside, ec);
        return {"removed " + aside.u8string() + ", left by a publish that did not finish"};
    }
    fs::rename(aside, out, ec);
    if (ec)
        return {"cannot put back " + aside.u8string() +
                ", set aside by a publish that did not finish: " + ec.message()};
    return {"put back " + out.u8string() + " from " + aside.u8string() +
            ", set aside by a publish that did not finish"};
}

// Compresses or copies each file into the scratch release; an unchanged one is linked from
// the release being replaced (copied where no link can be made), its CRC-32 already known.
void run_jobs(std::vector<Job>& jobs, unsigned threads, Progress& progress) {
    in_parallel(jobs.size(), threads, [&](std::size_t i) {
        Job& job = jobs[i];
        const ProgressFn advance = [&progress](std::uint64_t n) { progress.advance(n); };
        if (!job.reuse.empty()) {
            std::error_code ec;
            fs::create_hard_link(fs::u8path(job.reuse), fs::u8path(job.travelling), ec);
            if (ec) fs::copy_file(fs::u8path(job.reuse), fs::u8path(job.travelling), ec);
            // The kept form lies in the server's folder: it is linked only if it unpacks to the
            // client file, checked where it now is.
            const StreamResult kept = ec ? StreamResult{} : crc_of_file(job.travelling, job.compress);
            if (ec)
                job.rebuilt = "cannot link or copy it: " + ec.message();
            else if (!kept.ok)
                job.rebuilt = "it does not unpack (" + kept.error + ")";
            else if (kept.size != job.size || kept.sha256 != *job.sha256)
                job.rebuilt = "it unpacks to other bytes than the client file";
            if (job.rebuilt.empty()) {
                StreamResult& r = job.result;
                r.ok = true;
                r.crc = *job.crc;
                r.size = r.bytesIn = job.size;
                r.bytesOut = fs::file_size(fs::u8path(job.travelling), ec);
                r.sha256 = *job.sha256;
                progress.advance(job.size);
            } else {
                fs::remove(fs::u8path(job.travelling), ec);
                job.reuse.clear();
            }
        }
        if (job.reuse.empty())
            job.result = job.compress ? compress_file(job.source, job.travelling, advance)
                                      : copy_file(job.source, job.travelling, advance);
        progress.file_done();
    });
}

// Deltas from every earlier version given, against the files just published; those of the
// release being replaced that still apply are carried.
DeltaSummary publish_deltas(const std::vector<std::string>& previous, const std::vector<Job>& jobs,
                            const std::vector<CarriedDelta>& replaced, const fs::path& release,
                            const fs::path& out, const fs::path& replacedFiles, unsigned threads) {
    std::vector<DeltaCandidate> files;
    std::map<std::string, std::uint32_t> current;
    for (const Job& job : jobs) {
        files.push_back({job.name, job.source, job.result.crc, job.compress ? job.result.bytesOut : job.size,
                         job.compress});
        current[job.name] = job.result.crc;
    }
    const std::vector<CarriedDelta> carried = plan_deltas(current, replaced, {}).carried;
    // Unpacked references can be as large as the client: they go beside OUT_DIR, not to /tmp.
    const std::string pattern = platform::create_unique_folder(
        (out.parent_path() / fs::u8path("." + out.filename().u8string() + ".references-")).u8string(), false);
    if (pattern.empty()) {
        DeltaSummary failed;
        failed.errors.push_back("cannot create a scratch folder beside " + out.u8string());
        return failed;
    }
    ScratchFolder references{fs::u8path(pattern)};
    // The summary counts the deltas not worth having; a line for each would bury it.
    return write_deltas(
        previous, files, release.u8string(), references.path.u8string(), threads, [](const std::string&) {},
        carried, replacedFiles.u8string());
}

}  // namespace

PublishOptions publish_options(const CommandLine& line, std::vector<std::string>* errors) {
    PublishOptions o;
    o.clientDir = line.positional.at(0);
    o.outDir = line.positional.at(1);
    o.projectId = line.value("--project");
    o.patchUrl = line.value("--patch-url");
    o.baseUrl = line.value("--base-url");
    o.launcher = line.value("--launcher");
    o.script = line.value("--script");
    o.keyFiles = line.values("--key");
    o.trustFiles = line.values("--trust");
    if (o.keyFiles.size() > MAX_SIGNING_KEYS)
        errors->push_back("--key: at most " + std::to_string(MAX_SIGNING_KEYS) +
                          " keys (launchers read at most " + std::to_string(MAX_SIGNATURE_LINES) +
                          " signature lines)");
    if (line.has("--release")) o.release = count_option(line, "--release", 1, MAX_RELEASE, 1, errors);
    o.expiresDays =
        static_cast<int>(count_option(line, "--expires", 1, MAX_EXPIRY_DAYS, DEFAULT_EXPIRY_DAYS, errors));
    if (line.has("--version"))
        o.version = static_cast<int>(count_option(line, "--version", 0, 1000000000, 0, errors));
    o.threads = static_cast<unsigned>(count_option(line, "--threads", 0, 1024, 0, errors));
    o.previous = line.values("--previous");
    o.dryRun = line.has("--dry-run");
    o.forceProject = line.has("--force-project");
    o.releaseFolders = line.has("--release-folders");
    o.mirrors = line.values("--mirror");
    o.quiet = line.has("--quiet");
    return o;
}

std::vector<std::string> check_publish(const PublishOptions& o) {
    std::vector<std::string> errors;
    if (!find_project(QString::fromStdString(o.projectId)))
        errors.push_back("--project '" + o.projectId +
                         "': unknown project (expected one of: " + project_ids() + ")");
    if (const std::string mistake = base_url_mistake("--patch-url", o.patchUrl); !mistake.empty())
        errors.push_back(mistake);
    if (const std::string mistake = o.baseUrl.empty() ? "" : base_url_mistake("--base-url", o.baseUrl);
        !mistake.empty())
        errors.push_back(mistake);
    const std::string baseUrl = o.baseUrl.empty() ? o.patchUrl : o.baseUrl;
    for (const std::string& mirror : o.mirrors)
        if (const std::string mistake = base_url_mistake("--mirror", mirror); !mistake.empty())
            errors.push_back(mistake);
        else if (!is_mirror_url(QString::fromStdString(mirror)))
            errors.push_back("--mirror '" + mirror + "': expected a URL without a query or fragment");
    if (o.mirrors.size() > static_cast<std::size_t>(MAX_MIRRORS))
        errors.push_back("--mirror: at most " + std::to_string(MAX_MIRRORS) + " mirrors");
    if (!o.mirrors.empty() && o.keyFiles.empty())
        errors.push_back("--mirror needs --key: mirrors are records of the signed manifest");
    if (o.launcher.empty() != o.script.empty())
        errors.push_back(o.launcher.empty() ? "--script needs --launcher: the new launcher executable"
                                            : "--launcher needs --script: the script that installs it");
    const int version = o.version.value_or(Config::currentVersion);
    if (o.launcher.empty() && version > Config::currentVersion)
        errors.push_back("--version " + std::to_string(version) + " is above " +
                         std::to_string(Config::currentVersion) +
                         " and makes every launcher update itself: give --launcher and --script");
    if (!o.launcher.empty() && !o.version)
        errors.push_back("--launcher needs --version: the new launcher's build number");
    for (const auto& [flag, file] : {std::pair{"--launcher", o.launcher}, std::pair{"--script", o.script}})
        if (!file.empty() && !readable_file(file))
            errors.push_back(std::string(flag) + " " + file + ": expected a readable file");
    if (!o.launcher.empty() && !o.script.empty() &&
        fs::u8path(o.launcher).filename() == fs::u8path(o.script).filename())
        errors.push_back("--launcher and --script need different file names");
    // Unkeyed launchers run a self-update only when the list and both files came over https on
    // every hop, and keyed ones only a signed one: nobody would run this one.
    const auto plain = [](const std::string& url) {
        return QUrl(QString::fromStdString(url)).scheme() == "http";
    };
    if (!o.launcher.empty() && o.keyFiles.empty() && (plain(o.patchUrl) || plain(baseUrl)))
        errors.push_back(
            "an unsigned self-update on a plain-http release: every launcher refuses it (sign it with --key, "
            "or serve the release over https)");
    load_secret_keys(o.keyFiles, &errors);
    load_trusted_keys(o.trustFiles, &errors);
    if (!o.trustFiles.empty() && o.keyFiles.empty())
        errors.push_back("--trust needs --key: it names a key whose signed release a signed publish may use");
    if (o.release && o.keyFiles.empty())
        errors.push_back("--release needs --key: only a signed release has one");
    std::error_code ec;
    if (!fs::is_directory(fs::u8path(o.clientDir), ec))
        errors.push_back("CLIENT_DIR " + o.clientDir + ": expected the client folder to publish");
    for (const std::string& dir : o.previous)
        if (!fs::is_directory(fs::u8path(dir), ec))
            errors.push_back("--previous " + dir +
                             ": expected an earlier client folder or published release");
    const fs::path client = fs::weakly_canonical(fs::u8path(o.clientDir), ec);
    const fs::path out = release_folder(o.outDir);
    auto inside = [](const fs::path& inner, const fs::path& outer) {
        const auto rel = inner.lexically_relative(outer);
        return !rel.empty() && *rel.begin() != "..";
    };
    if (inside(out, client) || inside(client, out))
        errors.push_back("OUT_DIR " + o.outDir + ": expected a folder outside CLIENT_DIR and not holding it");
    else if (fs::exists(out, ec) &&
             (!fs::is_directory(out, ec) || (!fs::is_empty(out, ec) && !fs::exists(out / "patchlist", ec))))
        errors.push_back(
            "OUT_DIR " + o.outDir +
            ": expected a release folder (a patchlist in it), an empty folder or a new name; not "
            "replacing it");
    else if (const std::string held = release_project(out);
             !held.empty() && held != o.projectId && !o.forceProject)
        // Launchers of the project served here would find another edition's list and files.
        errors.push_back("OUT_DIR " + o.outDir + " holds a release of project " + held + ", not " +
                         o.projectId + ": give --project " + held +
                         ", another OUT_DIR, or --force-project to replace it");
    // A keyed launcher never takes a release below one it has seen.
    qint64 releaseNumber = 0;
    std::string releaseError;
    if (!o.keyFiles.empty() && !next_release(out.u8string(), o.release, &releaseNumber, &releaseError))
        errors.push_back(releaseError);
    return errors;
}

int run_publish(const PublishOptions& o) {
    std::vector<std::string> errors = check_publish(o);
    if (!errors.empty()) {
        for (const auto& e : errors) std::fprintf(stderr, "patchtool: %s\n", e.c_str());
        return 2;
    }
    const Project* project = find_project(QString::fromStdString(o.projectId));
    const std::string baseUrl = o.baseUrl.empty() ? o.patchUrl : o.baseUrl;
    const int version = o.version.value_or(Config::currentVersion);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> warnings;
    std::vector<std::string> unused;
    const std::vector<std::string> secretKeys = load_secret_keys(o.keyFiles, &unused);
    const bool signing = !secretKeys.empty();

    std::error_code ec;
    const fs::path client = fs::weakly_canonical(fs::u8path(o.clientDir), ec);
    const fs::path out = release_folder(o.outDir);
    if (!o.dryRun)
        for (const std::string& line : restore_set_aside(out))
            std::fprintf(stderr, "patchtool: %s\n", line.c_str());
    qint64 releaseNumber = 0;
    std::string releaseError;
    if (next_release(out.u8string(), o.release, &releaseNumber, &releaseError) && !signing &&
        releaseNumber > 1)
        std::fprintf(
            stderr,
            "patchtool: warning: %s holds signed release %lld and this one is unsigned: keyed launchers "
            "refuse it\n",
            out.u8string().c_str(), static_cast<long long>(releaseNumber - 1));

    // The client files, checked so that every launcher can fetch and store them.
    const QString packExtension = project->pack_extension;
    const QString indexExtension = project->index_extension;
    std::map<std::string, Job> byName;  // sorted: the patch list's stable order
    NameTable names(launcher_files(project->log_file, project->lock_file));
    QDirIterator it(QString::fromStdString(client.u8string()), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir root(QString::fromStdString(client.u8string()));
    while (it.hasNext()) {
        const QString absolute = it.next();
        const QString name = root.relativeFilePath(absolute);
        const std::string n = name.toStdString();
        const NameVerdict verdict = names.admit(name);
        if (verdict != NameVerdict::Ok)
            errors.push_back(escaped_for_log(name).toStdString() + ": launchers refuse this name (" +
                             verdict_reason(verdict).toStdString() + ")");
        else if (name.contains(QLatin1Char('\\')))
            errors.push_back(n + ": a backslash cannot stand in a patch list name");
        else if (name == "Version" || name == "NewPatchUrl" || name == "NewScriptUrl" || name == "PatchUrl")
            errors.push_back(n + ": the name of a reserved patch list entry");
        Job job;
        job.name = n;
        job.source = absolute.toStdString();
        job.compress = travels_compressed(file_extension(name), packExtension);
        job.travelling = job.compress ? n + ".bz" : n;
        job.size = static_cast<std::uint64_t>(it.fileInfo().size());
        byName.emplace(n, std::move(job));
    }
    std::set<std::string> travelling;
    for (const auto& [n, job] : byName) travelling.insert(job.travelling);
    for (const auto& [n, job] : byName) {
        const QString name = QString::fromStdString(n);
        if (job.travelling == "patchlist" || job.travelling == MANIFEST_FILE ||
            job.travelling == RELEASE_FILE || job.travelling == SIGNATURE_FILE ||
            job.travelling.rfind(SELF_UPDATE_FOLDER, 0) == 0 || job.travelling == "deltas" ||
            job.travelling.rfind(DELTA_FOLDER, 0) == 0)
            errors.push_back(n +
                             ": its place in the release is taken by the patch list, release.json, the "
                             "self-update folder or the deltas folder");
        const QString ext = file_extension(name);
        if (!ext.isEmpty() && ext == indexExtension) {
            const std::string pack =
                name.left(name.size() - ext.size()).toStdString() + packExtension.toStdString();
            if (!byName.count(pack))
                errors.push_back(n + ": index file without its pack file " + pack +
                                 " (launchers fetch both when the index changes)");
        } else if (!ext.isEmpty() && ext == packExtension) {
            const std::string index =
                name.left(name.size() - ext.size()).toStdString() + indexExtension.toStdString();
            if (!byName.count(index))
                warnings.push_back("warning: " + n + " has no index file " + index +
                                   "; launchers update it only in repair mode");
        }
    }
    if (!errors.empty()) {
        for (const auto& e : errors) std::fprintf(stderr, "patchtool: %s\n", e.c_str());
        return 2;
    }

    const unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    Progress progress("patchtool", o.quiet);
    for (const std::string& w : warnings) progress.problem(w);

    // What the release being replaced already holds: a file with the same bytes keeps its
    // travelling form, so a patch day compresses only what changed. The folder is the server's,
    // writable by whoever runs it: a signed publish uses it only when a key given signed it.
    OldRelease old;
    bool oldTrusted = true;
    if (signing) {
        std::vector<std::string> publicKeys = public_halves(secretKeys);
        const std::vector<std::string> trusted = load_trusted_keys(o.trustFiles, &unused);
        publicKeys.insert(publicKeys.end(), trusted.begin(), trusted.end());
        std::string why;
        old = trusted_old_release(out, publicKeys, &why);
        if (!why.empty()) {
            oldTrusted = false;
            progress.problem("warning: the release in " + out.u8string() +
                             " does not verify under the keys given (" + why +
                             "): using nothing of it; every file is compressed again and no delta is made "
                             "from it");
        }
    } else {
        old = read_old_release(out);
    }
    // Where the replaced release's files are: its release folder, or beside its list.
    const fs::path oldFiles = old.folder.empty() ? out : out / old.folder;
    std::vector<Job*> candidates;
    std::uint64_t candidateBytes = 0;
    for (auto& [n, job] : byName) {
        const fs::path form = oldFiles / fs::u8path(job.travelling);
        std::error_code e;
        if (may_be_unchanged(old.files, n, job.size) && fs::is_regular_file(form, e) &&
            (job.compress || fs::file_size(form, e) == job.size)) {
            candidates.push_back(&job);
            candidateBytes += job.size;
        }
    }
    if (!candidates.empty()) {
        progress.start("checking", candidateBytes, candidates.size());
        in_parallel(candidates.size(), threads, [&](std::size_t i) {
            Job& job = *candidates[i];
            const StreamResult r = crc_of_file(job.source, false);
            if (r.ok && r.size == job.size) {
                job.crc = r.crc;
                job.sha256 = r.sha256;
            }
            progress.advance(job.size);
            progress.file_done();
        });
        progress.finish("checked " + std::to_string(candidates.size()) + " files (" + mib(candidateBytes) +
                        ") against " + out.u8string() + " in " + seconds_text(progress.seconds()));
    }
    std::vector<ScannedFile> scanned;
    for (auto& [n, job] : byName) {
        const auto listed = old.files.find(n);
        bool same = job.crc && listed != old.files.end() && *job.crc == listed->second.crc;
        // A signed release signs SHA-256s: a file is the same only if its bytes hash to the
        // signed value (an equal CRC-32 is four bytes anyone can forge).
        if (same && signing) {
            const auto sha = old.sha256.find(n);
            same = sha != old.sha256.end() && sha->second == *job.sha256;
        }
        scanned.push_back({n, job.size, same ? job.crc : std::nullopt});
        if (same) job.reuse = (oldFiles / fs::u8path(job.travelling)).u8string();
    }
    const ChangeSummary changes = summarize_changes(old.files, scanned, !old.present);
    // The release being replaced is still there while the new one is made: deltas from it need
    // no flag on a usual patch day.
    std::vector<std::string> previous;
    for (const std::string& p : o.previous) {
        std::error_code e;
        if (oldTrusted ||
            (!fs::equivalent(fs::u8path(p), out, e) && !fs::equivalent(fs::u8path(p), oldFiles, e)))
            previous.push_back(p);
    }
    if (old.present && std::none_of(previous.begin(), previous.end(), [&](const std::string& p) {
            std::error_code e;
            return fs::equivalent(fs::u8path(p), oldFiles, e);
        }))
        previous.insert(previous.begin(), oldFiles.u8string());
    // Only a release OUT_DIR's own keys vouch for lends its deltas.
    const std::vector<CarriedDelta> replaced =
        old.present && oldTrusted ? replaced_deltas(oldFiles) : std::vector<CarriedDelta>{};
    if (o.dryRun) {
        std::fputs(format_changes(changes).c_str(), stdout);
        // Which deltas a publish tries depends on every file's CRC-32: read the ones not known yet.
        std::vector<Job*> unknown;
        for (auto& [n, job] : byName)
            if (!job.crc) unknown.push_back(&job);
        in_parallel(unknown.size(), threads, [&](std::size_t i) {
            unknown[i]->crc = crc32_of_file(QString::fromStdString(unknown[i]->source));
        });
        std::map<std::string, std::uint32_t> current;
        for (const auto& [n, job] : byName)
            if (job.crc) current[n] = *job.crc;
        std::fputs(format_delta_plan(plan_deltas(current, replaced,
                                                 earlier_versions(previous, oldFiles.u8string(), current)))
                       .c_str(),
                   stdout);
        std::printf("dry run: nothing written\n");
        return 0;
    }

    // Everything is built in a scratch folder beside OUT_DIR and swapped in at the end.
    fs::create_directories(out.parent_path(), ec);
    // A publish that was killed leaves its scratch folders there: the next one removes them,
    // holding a lock beside OUT_DIR so that it never takes those of a publish still running.
    const platform::FolderLock lock(out.parent_path().u8string());
    if (!lock.held()) {
        progress.problem("cannot lock " + out.parent_path().u8string() +
                         " against another publish: " + lock.error() + "; nothing published");
        return 1;
    }
    if (lock.waited()) progress.problem("waited for another publish beside " + out.u8string() + " to end");
    for (const std::string& left : remove_stale_scratch(out))
        progress.problem("removed " + left + ", left by a publish that did not finish");
    // Shared: a web server must be able to read the release.
    ScratchFolder scratch{fs::u8path(platform::create_unique_folder(
        (out.parent_path() / fs::u8path("." + out.filename().u8string() + ".publish-")).u8string(), true))};
    if (scratch.path.empty()) {
        progress.problem("cannot create a scratch folder beside " + out.u8string());
        return 1;
    }

    // With release folders, each release's files go to a folder of their own that no later
    // publish changes: the list at the top is the only file that does, so a launcher, mirror or
    // cache holding a list never sees a file change under it. The two folders before stay for
    // launchers still running on their lists.
    std::string folder;
    if (o.releaseFolders) {
        const std::map<qint64, std::string> existing = release_folders_in(out);
        qint64 number = existing.empty() ? 1 : existing.rbegin()->first + 1;
        if (signing) number = std::max(number, releaseNumber);
        folder = "r" + std::to_string(number);
        std::size_t kept = 0;
        for (auto f = existing.rbegin(); f != existing.rend() && kept < 2; ++f, ++kept) {
            std::string error;
            if (!link_tree(out / f->second, scratch.path / f->second, &error)) errors.push_back(error);
        }
    }
    const fs::path files = folder.empty() ? scratch.path : scratch.path / folder;
    const std::string folderUrl = folder.empty() ? std::string() : folder + "/";

    std::vector<Job> jobs;
    std::uint64_t totalBytes = 0, workBytes = 0;
    for (auto& [n, job] : byName) {
        job.travelling = (files / fs::u8path(job.travelling)).u8string();
        fs::create_directories(fs::u8path(job.travelling).parent_path(), ec);
        totalBytes += job.size;
        if (job.reuse.empty()) workBytes += job.size;
        jobs.push_back(job);
    }
    // Longest work first, so that the last big file does not run alone on one core.
    const auto work = [](const Job& j) { return j.reuse.empty() ? (j.compress ? j.size : j.size / 16) : 0; };
    std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) { return work(a) > work(b); });
    progress.start("compressing", totalBytes, jobs.size());
    run_jobs(jobs, threads, progress);
    progress.finish("wrote " + std::to_string(jobs.size()) + " files (" + mib(totalBytes) + "; " +
                    std::to_string(changes.unchanged.size()) + " kept, " + mib(workBytes) +
                    " compressed or copied) with " + std::to_string(threads) + " threads in " +
                    seconds_text(progress.seconds()));
    for (const Job& job : jobs)
        if (!job.rebuilt.empty())
            progress.problem("warning: " + job.name + ": its kept form in " + out.u8string() +
                             " was made again from the client file: " + job.rebuilt);

    std::map<std::string, std::string> fingerprints;
    std::uint64_t packedIn = 0, packedOut = 0;
    for (const Job& job : jobs) {
        if (!job.result.ok) errors.push_back(job.result.error);
        fingerprints[job.name] = fingerprint_hex(job.result.crc);
        if (job.compress && job.reuse.empty()) {
            packedIn += job.result.bytesIn;
            packedOut += job.result.bytesOut;
        }
    }

    DeltaSummary deltas;
    if (!previous.empty() && errors.empty()) {
        progress.start("making deltas", 0, 0);
        deltas = publish_deltas(previous, jobs, replaced, files, out, oldFiles, threads);
        errors.insert(errors.end(), deltas.errors.begin(), deltas.errors.end());
        progress.finish("made " + std::to_string(deltas.written) + " deltas (" + size_text(deltas.bytes) +
                        ") in " + seconds_text(progress.seconds()) + ", " + std::to_string(deltas.skipped) +
                        " not worth having, " + std::to_string(deltas.carried) + " carried");
    }

    // The new launcher and its script, compressed; the manifest signs their unpacked bytes.
    Manifest manifest;
    manifest.version = version;
    for (const Job& job : jobs)
        manifest.files.insert(QString::fromStdString(job.name),
                              {job.result.sha256, static_cast<qint64>(job.result.size)});
    std::string newPatchUrl = baseUrl + folderUrl + SELF_UPDATE_FOLDER + "newpatch.exe";
    std::string newScriptUrl = baseUrl + folderUrl + SELF_UPDATE_FOLDER + "newpatch.bat";
    auto publish_update_file = [&](const std::string& source, std::string* url,
                                   std::optional<SignedFile>* entry) {
        const std::string base = fs::u8path(source).filename().u8string();
        const fs::path dir = files / SELF_UPDATE_FOLDER;
        fs::create_directories(dir, ec);
        const StreamResult r = compress_file(source, (dir / fs::u8path(base + ".bz")).u8string());
        if (!r.ok) {
            errors.push_back(r.error);
            return;
        }
        *url = baseUrl + folderUrl + SELF_UPDATE_FOLDER +
               url_encode_path(QString::fromStdString(base)).toStdString();
        *entry = SignedFile{r.sha256, static_cast<qint64>(r.size)};
    };
    if (!o.launcher.empty()) {
        publish_update_file(o.launcher, &newPatchUrl, &manifest.launcher);
        publish_update_file(o.script, &newScriptUrl, &manifest.script);
    }

    std::ostringstream list;
    list << "Version\t" << version << "\n"
         << "NewPatchUrl\t" << newPatchUrl << "\n"
         << "NewScriptUrl\t" << newScriptUrl << "\n"
         << "PatchUrl\t" << o.patchUrl << folderUrl << "\n";
    for (const auto& [name, fingerprint] : fingerprints) list << name << "\t" << fingerprint << "\n";
    // A release folder holds its own list too: that ties its files to the list that names them,
    // and makes the folder a release of its own for --previous and verify.
    for (const fs::path& dir :
         folder.empty() ? std::vector<fs::path>{scratch.path} : std::vector<fs::path>{scratch.path, files}) {
        std::ofstream file(dir / "patchlist", std::ios::binary | std::ios::trunc);
        file << list.str();
        if (!file.flush()) errors.push_back("cannot write the patch list");
    }
    if (signing) {
        const QByteArray listBytes = QByteArray::fromStdString(list.str());
        manifest.list = {sha256_of(listBytes), listBytes.size()};
        manifest.project = project->id;
        manifest.release = releaseNumber;
        manifest.expires = expiry_after_days(o.expiresDays);
        for (const std::string& mirror : o.mirrors)
            if (!manifest.mirrors.contains(QString::fromStdString(mirror)))
                manifest.mirrors << QString::fromStdString(mirror);
        const QByteArray text = format_manifest(manifest);
        std::ofstream file(scratch.path / MANIFEST_FILE, std::ios::binary | std::ios::trunc);
        file.write(text.constData(), text.size());
        std::ofstream sig(scratch.path / SIGNATURE_FILE, std::ios::binary | std::ios::trunc);
        sig << signature_lines(secretKeys, text);
        if (!file.flush() || !sig.flush()) errors.push_back("cannot write the manifest or its signature");
    }
    {
        QJsonObject sizes;
        for (const Job& job : jobs)
            sizes.insert(QString::fromStdString(job.name), static_cast<qint64>(job.result.size));
        const QJsonObject release{{"project", project->id}, {"version", version}, {"sizes", sizes}};
        for (const fs::path& dir : folder.empty() ? std::vector<fs::path>{scratch.path}
                                                  : std::vector<fs::path>{scratch.path, files}) {
            std::ofstream file(dir / RELEASE_FILE, std::ios::binary | std::ios::trunc);
            file << QJsonDocument(release).toJson().toStdString();
            if (!file.flush()) errors.push_back(std::string("cannot write ") + RELEASE_FILE);
        }
    }
    if (!errors.empty()) {
        for (const auto& e : errors) progress.problem(e);
        progress.problem("nothing published; " + out.u8string() + " is unchanged");
        return 1;
    }
    std::string error;
    if (!swap_into_place(scratch.path, out, &error)) {
        progress.problem(error);
        return 1;
    }
    // After an exchange the scratch path holds the previous release, which the guard removes.
    if (!o.quiet) {
        std::fputs(format_changes(changes).c_str(), stdout);
        if (!previous.empty())
            std::printf(
                "deltas: %zu made (%s), %zu not worth having, %zu carried from the release being "
                "replaced (%s)\n",
                deltas.written, size_text(deltas.bytes).c_str(), deltas.skipped, deltas.carried,
                size_text(deltas.carriedBytes).c_str());
        std::printf("published %zu files (%s; compressed %s to %s) to %s in %s%s\n", jobs.size(),
                    size_text(totalBytes).c_str(), size_text(packedIn).c_str(), size_text(packedOut).c_str(),
                    out.u8string().c_str(), seconds_text(seconds_since(started)).c_str(),
                    signing ? "; signed" : "; unsigned");
    }
    return 0;
}
