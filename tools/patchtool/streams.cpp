/*
 * Copies, compresses and checks files in pieces while computing their CRC-32 and SHA-256, so that
 * large files need not fit in memory. copy_file and compress_file draw their input from
 * read_pieces, which hashes a piece before passing it to their callback; crc_of_file pushes its
 * pieces into a CrcSink, which can unpack bzip2 first. The checksums thus describe the unpacked
 * content in both directions and can be compared. The outcome travels in a StreamResult, whose
 * checksums count only when `ok` is set.
 */
#include "streams.h"

#include <bzlib.h>
#include <libdeflate.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace {

// 1 MiB, which also keeps piece lengths well inside the unsigned counters of bz_stream.
constexpr std::size_t PIECE = 1 << 20;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads errno, so it has to be called right after the call that failed.
std::string sys_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// fclose writes out what is still buffered, so a full disk may show only here. The pointer is
// released first, or FileCloser would close it a second time.
bool close_output(File& f, const std::string& path, StreamResult& r) {
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) {
        r.error = sys_error("cannot write", path);
        return false;
    }
    return true;
}

// Feeds the file in pieces to `sink`; false with r.error set on failure.
bool read_pieces(const std::string& in, StreamResult& r, const ProgressFn& progress,
                 const std::function<bool(const char*, std::size_t)>& sink) {
    File input(platform::open_file(in, "rb"));
    if (!input) {
        r.error = sys_error("cannot open", in);
        return false;
    }
    std::vector<char> buffer(PIECE);
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    for (;;) {
        // A short count means the end or an error, and ferror tells which. A file of exactly 1 MiB
        // takes a second read that returns 0.
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), input.get());
        if (n > 0) {
            // libdeflate_crc32 carries on from the value passed in; the 0 that r.crc starts with
            // is the proper start value.
            r.crc = libdeflate_crc32(r.crc, buffer.data(), n);
            crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(buffer.data()), n);
            r.bytesIn += n;
            r.size += n;
            // The callback has put its own message in r.error by then.
            if (!sink(buffer.data(), n)) return false;
            if (progress) progress(n);
        }
        if (n < buffer.size()) {
            if (std::ferror(input.get())) {
                r.error = sys_error("cannot read", in);
                return false;
            }
            crypto_hash_sha256_final(&sha, r.sha256.data());
            return true;
        }
    }
}

}  // namespace

std::string fingerprint_hex(std::uint32_t crc) {
    // Eight digits and the closing zero. Leading zeros are kept, 0x1a2b giving "00001a2b", because
    // fingerprints are compared as text.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// `in` and `out` must be different files: opening `out` empties it before `in` is read. After a
// failure a partial output can remain, so look at `ok`.
StreamResult copy_file(const std::string& in, const std::string& out, const ProgressFn& progress) {
    StreamResult r;
    File output(platform::open_file(out, "wb"));
    if (!output) {
        r.error = sys_error("cannot create", out);
        return r;
    }
    const bool read = read_pieces(in, r, progress, [&](const char* data, std::size_t n) {
        if (std::fwrite(data, 1, n, output.get()) != n) {
            r.error = sys_error("cannot write", out);
            return false;
        }
        r.bytesOut += n;
        return true;
    });
    // After a failed read the output is closed by its destructor instead, which keeps the first
    // error message.
    r.ok = read && close_output(output, out, r);
    return r;
}

StreamResult compress_file(const std::string& in, const std::string& out, const ProgressFn& progress) {
    StreamResult r;
    File output(platform::open_file(out, "wb"));
    if (!output) {
        r.error = sys_error("cannot create", out);
        return r;
    }
    bz_stream strm;
    // Null allocator fields make bzip2 use malloc and free.
    std::memset(&strm, 0, sizeof strm);
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK) {
        r.error = "bzip2 initialisation failed";
        return r;
    }
    std::vector<char> packed(PIECE);
    // Runs the compressor over the pending input (or to the end) and writes what it yields.
    auto pump = [&](int action) {
        // One call may not be enough, as the output buffer can fill up before the input is used.
        // BZ_RUN is done when no input is left, though bzip2 may still hold data back; BZ_FINISH
        // is done only at BZ_STREAM_END.
        for (;;) {
            strm.next_out = packed.data();
            strm.avail_out = static_cast<unsigned>(packed.size());
            const int rc = BZ2_bzCompress(&strm, action);
            if (rc < 0) {
                r.error = "bzip2 compression failed on " + in;
                return false;
            }
            const std::size_t produced = packed.size() - strm.avail_out;
            if (produced && std::fwrite(packed.data(), 1, produced, output.get()) != produced) {
                r.error = sys_error("cannot write", out);
                return false;
            }
            r.bytesOut += produced;
            if (action == BZ_FINISH ? rc == BZ_STREAM_END : strm.avail_in == 0) return true;
        }
    };
    bool ok = read_pieces(in, r, progress, [&](const char* data, std::size_t n) {
        strm.next_in = const_cast<char*>(data);
        strm.avail_in = static_cast<unsigned>(n);
        return pump(BZ_RUN);
    });
    // Needed for empty input too, where it writes a complete bzip2 stream with no content.
    ok = ok && pump(BZ_FINISH);
    BZ2_bzCompressEnd(&strm);
    r.ok = ok && close_output(output, out, r);
    return r;
}

CrcSink::CrcSink(bool bz, std::string* k) : bzip2(bz), keep(k), stream(new bz_stream) {
    auto* strm = static_cast<bz_stream*>(stream);
    std::memset(strm, 0, sizeof *strm);
    // A raw sink never sets up the decompressor, so the destructor tests both flags before ending
    // it.
    initialised = !bzip2 || BZ2_bzDecompressInit(strm, 0, 0) == BZ_OK;
    crypto_hash_sha256_init(&sha);
    r.ok = initialised;
    if (!initialised) r.error = "bzip2 initialisation failed";
}

CrcSink::~CrcSink() {
    auto* strm = static_cast<bz_stream*>(stream);
    if (bzip2 && initialised) BZ2_bzDecompressEnd(strm);
    delete strm;
}

bool CrcSink::feed(const char* data, std::size_t size) {
    // Once failed, the sink stays failed and keeps its first error.
    if (!r.ok) return false;
    r.bytesIn += size;
    if (!bzip2) {
        r.crc = libdeflate_crc32(r.crc, data, size);
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(data), size);
        r.size += size;
        if (keep) keep->append(data, size);
        return true;
    }
    // A file whose length is a multiple of PIECE ends with an empty piece, which must not count as
    // data after the stream.
    if (size == 0) return true;
    if (ended) {
        r.ok = false;
        r.error = "data after the end of the bzip2 stream";
        return false;
    }
    auto* strm = static_cast<bz_stream*>(stream);
    char unpacked[1 << 16];
    strm->next_in = const_cast<char*>(data);
    strm->avail_in = static_cast<unsigned>(size);
    // Until the input is used up and the decompressor has no output pending.
    while (!ended) {
        strm->next_out = unpacked;
        strm->avail_out = sizeof unpacked;
        const int rc = BZ2_bzDecompress(strm);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            r.ok = false;
            r.error = "not a valid bzip2 stream";
            return false;
        }
        const std::size_t produced = sizeof unpacked - strm->avail_out;
        r.crc = libdeflate_crc32(r.crc, unpacked, produced);
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(unpacked), produced);
        r.size += produced;
        if (keep) keep->append(unpacked, produced);
        r.bytesOut += produced;
        ended = rc == BZ_STREAM_END;
        // A full output buffer may mean that more is waiting, so the loop goes round again even
        // without input, until a call leaves room in the buffer.
        if (strm->avail_in == 0 && strm->avail_out != 0) break;
    }
    // The stream ended inside this piece; the test of `ended` above catches extra data arriving in
    // a later one. Two bzip2 streams in a row are therefore refused.
    if (ended && strm->avail_in > 0) {
        r.ok = false;
        r.error = "data after the end of the bzip2 stream";
        return false;
    }
    return true;
}

StreamResult CrcSink::finish() {
    // An empty .bz unpacks to an empty file in the launcher, so it is not "cut short".
    if (r.ok && bzip2 && !ended && r.bytesIn > 0) {
        r.ok = false;
        r.error = "bzip2 stream cut short";
    }
    // This closes the hash state, so finish is for one call, after the last feed.
    crypto_hash_sha256_final(&sha, r.sha256.data());
    return r;
}

StreamResult crc_of_file(const std::string& path, bool bzip2, std::string* keep) {
    File input(platform::open_file(path, "rb"));
    if (!input) {
        StreamResult r;
        r.error = sys_error("cannot open", path);
        return r;
    }
    CrcSink sink(bzip2, keep);
    std::vector<char> buffer(PIECE);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), input.get());
        // On false the sink already holds the reason, and finish below returns it.
        if (!sink.feed(buffer.data(), n)) break;
        if (n < buffer.size()) {
            if (std::ferror(input.get())) {
                // A fresh result, so that checksums of half a file do not get out.
                StreamResult r;
                r.error = sys_error("cannot read", path);
                return r;
            }
            break;
        }
    }
    StreamResult r = sink.finish();
    if (!r.ok) r.error += " (" + path + ")";
    return r;
}
