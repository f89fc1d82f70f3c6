/*
 * Makes, indexes and checks binary deltas between an older copy of a file and its new contents.
 * write_deltas pairs the candidates with the earlier folders, and its worker threads fetch each
 * old version as a plain file through old_version, compress the new contents against it in
 * make_delta and collect the index lines. verify_deltas goes the other way: it takes an index,
 * looks up the old version with find_reference, applies the delta with delta_result_crc and
 * compares fingerprints. Both directions identify an old version by its CRC-32, never by the
 * folder it came from.
 */
#include "deltas.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer: compress straight from the mapped file
#include <libdeflate.h>
#include <zstd.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "patcher/codec/zstd_delta.h"
#include "patcher/disk/file_codec.h"
#include "patcher/release/delta_index.h"
#include "patcher/release/patchlist.h"
#include "platform/files.h"
#include "streams.h"

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the call that failed.
std::string sys_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Picks the smallest power of two that covers both files. With a 3 MiB reference and a 2 MiB
// target the span is 5 MiB: 2^22 (4 MiB) is too small, so the result is 23.
unsigned window_log_for(std::size_t reference, std::size_t target) {
    // The reference sits just before the new bytes, so a match can reach back over both.
    const std::uint64_t span = static_cast<std::uint64_t>(reference) + target;
    // 10 is the smallest window log zstd accepts. The upper bound is the decoder's own limit; for
    // a larger span the log stops there, and matches then reach back less far than the whole
    // reference.
    unsigned log = 10;
    while (log < static_cast<unsigned>(DeltaDecoder::maxWindowLog) && (std::uint64_t{1} << log) < span) ++log;
    return log;
}

// One earlier folder. For a release the fingerprints come from its list; for a plain client folder
// `listed` stays empty and old_version computes the CRC-32 from the file.
struct Previous {
    std::string dir;
    bool release = false;
    std::map<std::string, std::uint32_t> listed;  // a release's fingerprints
};

// Folders keep the order given. One that does not exist adds an error and is left out, but the
// rest are still loaded, so the caller decides whether an error matters: write_deltas stops,
// find_reference goes on.
std::vector<Previous> load_previous(const std::vector<std::string>& dirs, std::vector<std::string>* errors) {
    std::vector<Previous> out;
    for (const std::string& dir : dirs) {
        Previous p;
        p.dir = dir;
        if (!fs::is_directory(fs::u8path(dir))) {
            errors->push_back("--previous " + dir + " is not a folder");
            continue;
        }
        // A readable patchlist is what makes a folder a release. It also decides whether files are
        // looked up under their .bz names.
        std::ifstream in(fs::u8path(dir) / "patchlist", std::ios::binary);
        if (in) {
            p.release = true;
            std::ostringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            const PatchList list = parse_patch_list(QString::fromUtf8(s.data(), static_cast<int>(s.size())));
            for (const auto& [name, value] : list.entries()) {
                bool ok = false;
                const std::uint32_t crc = value.trimmed().toUInt(&ok, 16);
                // A value that is not a hexadecimal number of at most 32 bits is not stored, so
                // old_version treats that file as absent from the release.
                if (ok) p.listed[name.toStdString()] = crc;
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The old version of `name` in `p` as a plain file: a release's .bz is unpacked into `scratch`.
// False (error empty) when `p` has no such file.
bool old_version(const Previous& p, const std::string& name, bool compressed, const std::string& scratch,
                 std::string* path, std::uint32_t* crc, bool* temporary, std::string* error) {
    *temporary = false;
    // In a plain folder a missing file is no error: false comes back with `error` untouched. A
    // file that exists but cannot be read does set it.
    if (!p.release) {
        *path = (fs::u8path(p.dir) / fs::u8path(name)).u8string();
        if (!fs::is_regular_file(fs::u8path(*path))) return false;
        const auto c = crc32_of_file(QString::fromStdString(*path));
        if (!c) {
            *error = "cannot read " + *path;
            return false;
        }
        *crc = *c;
        return true;
    }
    // In a release the list decides: a file it does not name counts as absent even when it lies in
    // the folder, and the CRC-32 handed back is the listed one.
    const auto listed = p.listed.find(name);
    if (listed == p.listed.end()) return false;
    *crc = listed->second;
    const std::string stored = (fs::u8path(p.dir) / fs::u8path(compressed ? name + ".bz" : name)).u8string();
    if (!fs::is_regular_file(fs::u8path(stored))) return false;
    if (!compressed) {
        *path = stored;
        return true;
    }
    QString unpacked;
    {
        // Only the name is kept: a QTemporaryFile holds its file open until it is destroyed, and
        // Windows replaces no open file.
        QTemporaryFile made(QString::fromStdString(scratch) + "/reference-XXXXXX");
        // Without this the destructor at the end of the block would delete the file just created.
        // From here on the caller removes it, which *temporary tells it to do.
        made.setAutoRemove(false);
        if (!made.open()) {
            *error = "cannot create a scratch file in " + scratch;
            return false;
        }
        unpacked = made.fileName();
    }
    *path = unpacked.toStdString();
    *temporary = true;
    const UnpackResult r = bz2_unpack_file(QString::fromStdString(stored), unpacked);
    // The unpacked bytes must have the listed fingerprint, because a delta is named and looked up
    // by that fingerprint. One made from other bytes would not fit the file a client holds under
    // it.
    const auto c = r.ok ? crc32_of_file(unpacked) : std::nullopt;
    if (!c || *c != *crc) {
        *error =
            stored + (r.ok ? ": does not unpack to its listed fingerprint" : ": " + r.error.toStdString());
        return false;
    }
    return true;
}

}  // namespace

bool make_delta(const std::string& reference, const std::string& target, const std::string& out,
                std::uint64_t limit, bool* worth, std::uint64_t* size, std::string* error) {
    *worth = false;
    *size = 0;
    // Both mappings must outlive the compression: zstd refers to the prefix in place, and with a
    // stable input buffer it reads the target in place too. They are declared before the context,
    // so they are released after it.
    platform::MappedFile old, next;
    if (!old.open(reference, error) || !next.open(target, error)) return false;
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // Turns zstd's result codes into true or false, so that the chain below stops at the first
    // setting refused. All of it has to happen before the first ZSTD_compressStream2, and the
    // prefix counts for the next frame only.
    auto set = [&](ZSTD_cParameter p, int v) { return !ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), p, v)); };
    // What `zstd --patch-from --long` does: the window spans reference and file, long-distance
    // matching finds the moved regions. The declared size lets launchers decode into the file.
    if (!c || !set(ZSTD_c_compressionLevel, 3) || !set(ZSTD_c_enableLongDistanceMatching, 1) ||
        !set(ZSTD_c_windowLog, static_cast<int>(window_log_for(old.size, next.size))) ||
        !set(ZSTD_c_checksumFlag, 1) || !set(ZSTD_c_contentSizeFlag, 1) || !set(ZSTD_c_stableInBuffer, 1) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c.get(), next.size)) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(c.get(), old.data, old.size))) {
        *error = "cannot set up zstd";
        return false;
    }
    std::unique_ptr<FILE, decltype(&std::fclose)> file(platform::open_file(out, "wb"), std::fclose);
    if (!file) {
        *error = sys_error("cannot create", out);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    // The whole target is offered as one input whose address and size stay the same across calls,
    // as ZSTD_c_stableInBuffer demands; only its position moves.
    ZSTD_inBuffer in{next.data, next.size, 0};
    for (;;) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        // ZSTD_e_end finishes the frame, but one call can emit no more than the 1 MiB buffer
        // holds. The result is the amount still to be flushed, and 0 means that the frame is
        // complete.
        const std::size_t left = ZSTD_compressStream2(c.get(), &o, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            *error = std::string("zstd: ") + ZSTD_getErrorName(left);
            return false;
        }
        *size += o.pos;
        // Tested before the write and after every chunk, the last included, so a frame of exactly
        // `limit` bytes is given up too. This is no failure: the result is true with *worth still
        // false, and a partial file may remain at `out`.
        if (*size >= limit) return true;  // not worth having; the caller removes it
        if (std::fwrite(buffer.data(), 1, o.pos, file.get()) != o.pos) {
            *error = sys_error("cannot write", out);
            return false;
        }
        if (left == 0) break;
    }
    // Writes may still sit in the stdio buffer, and the result of the automatic fclose is not
    // looked at, so a full disk has to show up here, before *worth is set.
    if (std::fflush(file.get()) != 0) {
        *error = sys_error("cannot write", out);
        return false;
    }
    *worth = true;
    return true;
}

bool delta_result_crc(const std::string& reference, const std::string& delta, const std::string& scratch,
                      std::uint32_t* crc, std::string* error) {
    // Decodes into a mapped scratch file and computes the CRC-32 from the pieces as they arrive,
    // so the result is not read a second time.
    platform::MappedFile old;
    if (!old.open(reference, error)) return false;
    QTemporaryFile result(QString::fromStdString(scratch) + "/result-XXXXXX");
    uchar* map = nullptr;
    // 0 is the CRC-32 of no bytes; feeding each piece in with the previous value gives the CRC-32
    // of the whole.
    std::uint32_t c = 0;
    {
        DeltaDecoder decoder(
            old.data, old.size,
            [&](std::uint64_t n, QString* why) -> char* {
                // Opening creates the file, and it has to be given its full size before it can be
                // mapped.
                if (!result.open() || !result.resize(static_cast<qint64>(n))) {
                    *why = "cannot create a scratch file in " + QString::fromStdString(scratch);
                    return nullptr;
                }
                // A mapping cannot have zero length, so an empty result gets a null pointer
                // without a reason in `why`.
                if (n == 0) return nullptr;
                map = result.map(0, static_cast<qint64>(n));
                return reinterpret_cast<char*>(map);
            },
            [&](const char* data, std::size_t n, QString*) {
                c = libdeflate_crc32(c, data, n);
                return true;
            });
        const bool ok = decoder.write(delta.data(), delta.size()) && decoder.finish();
        if (!ok) *error = decoder.error().toStdString();
        // Unmapped on failure as well. The scratch file itself goes when `result` is destroyed.
        if (map) result.unmap(map);
        if (!ok) return false;
    }
    *crc = c;
    return true;
}

// Tries the folders in order and returns the first match. The path may be an unpacked file in
// `scratch`, and nothing in the result says so; the caller clears the scratch folder as a whole,
// as verify_deltas does with its QTemporaryDir.
std::string find_reference(const std::vector<std::string>& previousDirs, const std::string& name,
                           bool compressed, std::uint32_t crc, const std::string& scratch,
                           std::string* error) {
    std::vector<std::string> ignored;
    for (const Previous& p : load_previous(previousDirs, &ignored)) {
        // A release's list already tells whether it holds the wanted version, so nothing is
        // unpacked in vain. A plain folder has to be read first and is compared below.
        if (p.release) {
            const auto listed = p.listed.find(name);
            if (listed == p.listed.end() || listed->second != crc) continue;
        }
        std::string path;
        std::uint32_t found = 0;
        bool temporary = false;
        if (!old_version(p, name, compressed, scratch, &path, &found, &temporary, error)) continue;
        if (found == crc) return path;
        if (temporary) fs::remove(fs::u8path(path));
    }
    return {};
}

DeltaSummary write_deltas(const std::vector<std::string>& previousDirs,
                          const std::vector<DeltaCandidate>& files, const std::string& releaseDir,
                          const std::string& scratch, unsigned threads,
                          const std::function<void(const std::string&)>& note,
                          const std::vector<CarriedDelta>& carried, const std::string& carriedFrom) {
    DeltaSummary summary;
    const std::vector<Previous> previous = load_previous(previousDirs, &summary.errors);
    // Nothing has been written yet, so one bad folder stops the whole step instead of quietly
    // giving fewer deltas.
    if (!summary.errors.empty()) return summary;

    // Points into `files` and `previous`, neither of which may change or go away until the workers
    // are joined.
    struct Job {
        const DeltaCandidate* file;
        const Previous* from;
    };
    std::vector<Job> jobs;
    for (const DeltaCandidate& f : files)
        for (const Previous& p : previous) jobs.push_back({&f, &p});
    // Biggest first, so the last large pack does not run alone.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.file->travelling > b.file->travelling; });

    // Guards `claimed`, `lines` and `summary` while the workers run, and also keeps their calls to
    // `note` from overlapping.
    std::mutex mutex;
    // Pairs of file name and old CRC-32 that are already taken. The same pair also makes up the
    // delta's file name, so two workers with one pair would write to the same file.
    std::set<std::pair<std::string, std::uint32_t>> claimed;
    std::vector<std::string> lines;
    for (const CarriedDelta& d : carried) {
        const fs::path from = fs::u8path(carriedFrom) / DELTA_FOLDER / fs::u8path(d.file);
        const fs::path to = fs::u8path(releaseDir) / DELTA_FOLDER / fs::u8path(d.file);
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        // A hard link takes no extra space but works only within one file system, so a copy is the
        // fallback.
        fs::create_hard_link(from, to, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(from, to, ec);
        }
        if (ec) {
            summary.errors.push_back(from.u8string() + ": cannot link or copy it: " + ec.message());
            continue;
        }
        // Recorded before any worker starts, so that a carried delta is not made again. One that
        // could not be linked or copied is not claimed, and a worker may still make it.
        claimed.insert({d.name, d.oldCrc});
        ++summary.carried;
        summary.carriedBytes += fs::file_size(to, ec);
        lines.push_back(delta_index_line(d));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // At least one worker runs, even when `threads` is 0.
    for (unsigned t = 0; t < std::max(1u, threads); ++t) {
        workers.emplace_back([&] {
            // The atomic counter hands each index to one worker, in sorted order; a worker ends
            // when it draws an index past the last job.
            for (std::size_t i; (i = next++) < jobs.size();) {
                const DeltaCandidate& f = *jobs[i].file;
                const Previous& p = *jobs[i].from;
                // False when the old version equals the new one, or when another job has this
                // pair. Several folders often hold the same version, and only the first to claim
                // it makes the delta.
                auto claim = [&](std::uint32_t crc) {
                    std::lock_guard<std::mutex> lock(mutex);
                    return crc != f.crc && claimed.insert({f.name, crc}).second;
                };
                // A release's fingerprint is known from its list, so it is claimed before the
                // costly unpacking. A plain folder's is known only after old_version has read the
                // file, and is claimed further down.
                if (p.release) {
                    const auto listed = p.listed.find(f.name);
                    if (listed == p.listed.end() || !claim(listed->second)) continue;
                }
                std::string reference, error;
                std::uint32_t oldCrc = 0;
                bool temporary = false;
                const bool found =
                    old_version(p, f.name, f.compressed, scratch, &reference, &oldCrc, &temporary, &error);
                if (found && (p.release || claim(oldCrc))) {
                    const std::string file = f.name + "." + fingerprint_hex(oldCrc) + ".zst";
                    const fs::path out = fs::u8path(releaseDir) / DELTA_FOLDER / fs::u8path(file);
                    std::error_code ec;
                    // A listed name can contain folders, which the delta's path repeats below
                    // deltas/.
                    fs::create_directories(out.parent_path(), ec);
                    bool worth = false;
                    std::uint64_t size = 0;
                    // The limit is half the travelling size: for 1000 bytes it is 500, so a delta
                    // of 499 bytes is kept and one of 500 is dropped.
                    const bool ok = make_delta(reference, f.source, out.u8string(), f.travelling / 2, &worth,
                                               &size, &error);
                    std::lock_guard<std::mutex> lock(mutex);
                    // An index line has five fields separated by tabs: name, old fingerprint, new
                    // fingerprint, the delta's path below deltas/ and the size of the new
                    // contents.
                    if (ok && worth) {
                        ++summary.written;
                        summary.bytes += size;
                        // The result's size lets a launcher refuse a frame that declares
                        // another before it reserves anything.
                        lines.push_back(f.name + "\t" + fingerprint_hex(oldCrc) + "\t" +
                                        fingerprint_hex(f.crc) + "\t" + file + "\t" +
                                        std::to_string(fs::file_size(fs::u8path(f.source), ec)));
                    } else {
                        // Both a failed and a given-up delta can leave a partial file. make_delta
                        // has closed it by now, so it can be removed on Windows too.
                        fs::remove(out, ec);
                        if (ok) {
                            ++summary.skipped;
                            note(f.name + " from " + fingerprint_hex(oldCrc) +
                                 ": no delta, not under half of " + std::to_string(f.travelling) + " bytes");
                        }
                    }
                }
                // Stands outside the branch above because old_version can fail after creating its
                // scratch file, and because a reference must go whether or not its delta was kept.
                if (temporary) fs::remove(fs::u8path(reference));
                if (!error.empty()) {
                    // The lock taken in the branch above ended with it; std::mutex must not be
                    // locked twice by one thread.
                    std::lock_guard<std::mutex> lock(mutex);
                    summary.errors.push_back(f.name + " from " + p.dir + ": " + error);
                }
            }
        });
    }
    // After this no other thread touches `lines` or `summary`, so the rest needs no lock.
    for (auto& w : workers) w.join();

    // Workers finish in varying order; sorting makes the index independent of that.
    std::sort(lines.begin(), lines.end());
    std::error_code ec;
    // With no deltas at all the folder may not exist yet, and an empty index is still written.
    fs::create_directories(fs::u8path(releaseDir) / DELTA_FOLDER, ec);
    std::ofstream index(fs::u8path(releaseDir) / DELTA_FOLDER / "index", std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) index << line << "\n";
    if (!index.flush()) summary.errors.push_back("cannot write the index of deltas");
    return summary;
}

std::vector<std::string> verify_deltas(
    const std::string& index, const std::function<std::string(const std::string& name)>& listed,
    const std::function<bool(const std::string& name)>& compressed,
    const std::function<bool(const std::string& file, std::string* bytes, std::string* error)>& read,
    const std::vector<std::string>& previous, const std::function<void(const std::string&)>& note) {
    std::vector<std::string> problems;
    const QByteArray body(index.data(), static_cast<int>(index.size()));
    const QVector<DeltaLine> lines = parse_delta_index(body);
    // write_deltas ends each line with a newline, so newlines beyond the parsed lines are lines
    // the parser refused: 12 newlines and 11 parsed lines mean one malformed.
    const int written =
        static_cast<int>(std::count_if(index.begin(), index.end(), [](char c) { return c == '\n'; }));
    if (written > lines.size())
        problems.push_back("deltas/index: " + std::to_string(written - lines.size()) +
                           " malformed line(s) that launchers ignore");
    // Holds the unpacked references and the decoded results; the folder is deleted with its
    // contents on return.
    QTemporaryDir scratchDir;
    const std::string scratch = scratchDir.path().toStdString();
    std::size_t checked = 0;
    for (const DeltaLine& d : lines) {
        const std::string name = d.name.toStdString();
        const std::string what = name + " from " + d.oldCrc.toStdString();
        // Checked first, since a delta leading to anything but the listed version is wrong
        // whatever its bytes are.
        if (listed(name) != d.newCrc.toStdString()) {
            problems.push_back("deltas/index: " + what + " leads to " + d.newCrc.toStdString() +
                               ", not to the listed fingerprint");
            continue;
        }
        std::string bytes, error;
        if (!read(d.file.toStdString(), &bytes, &error)) {
            problems.push_back("deltas/" + d.file.toStdString() + ": " + error);
            continue;
        }
        const std::uint32_t oldCrc = d.oldCrc.toUInt(nullptr, 16);
        const std::string reference =
            find_reference(previous, name, compressed(name), oldCrc, scratch, &error);
        // No reference is not a problem of the release: the delta has been read but not applied. A
        // note appears only if folders were given, and the delta is left out of the `checked`
        // count.
        if (reference.empty()) {
            if (!previous.empty()) note(what + ": no reference among --previous; delta not applied");
            continue;
        }
        std::uint32_t crc = 0;
        if (!delta_result_crc(reference, bytes, scratch, &crc, &error))
            problems.push_back("deltas/" + d.file.toStdString() + ": " + error);
        else if (fingerprint_hex(crc) != d.newCrc.toStdString())
            problems.push_back("deltas/" + d.file.toStdString() + ": its result's fingerprint is " +
                               fingerprint_hex(crc) + ", the list says " + d.newCrc.toStdString());
        else
            ++checked;
    }
    note(std::to_string(lines.size()) + " deltas listed, " + std::to_string(checked) +
         " applied and matching");
    return problems;
}
