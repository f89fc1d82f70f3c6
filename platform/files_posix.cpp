/*
 * Implements the file and folder helpers with POSIX and Linux calls. Failures come back as return
 * values or stored text, taken from errno where a reason is given. Descriptors are closed before a
 * function returns, except the one a FolderLock keeps, since its lock lives as long as that
 * descriptor.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace platform {

bool create_private_file(const std::string& path, const std::string& contents, std::string* error) {
    // O_EXCL: an existing file is never replaced by accident.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    // close comes first in the condition, so the descriptor is released even when the write fell
    // short.
    if (::close(fd) != 0 || !written) {
        *error = "cannot write " + path;
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool only_owner_can_access(const std::string& path) {
    struct stat st {};
    // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0. A path that cannot be
    // examined counts as not private.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

bool exchange_folders(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

std::string create_unique_folder(const std::string& prefix, bool shared) {
    std::vector<char> pattern(prefix.begin(), prefix.end());
    const char suffix[] = "XXXXXX";
    // sizeof counts the terminating zero, which mkdtemp needs; it then writes the chosen letters
    // over the X's in place.
    pattern.insert(pattern.end(), suffix, suffix + sizeof suffix);
    if (!::mkdtemp(pattern.data())) return {};
    if (shared) {
        // mkdtemp makes it private; the umask says what this user's new folders allow others.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(pattern.data(), 0777 & ~mask);
    }
    return pattern.data();
}

FolderLock::FolderLock(const std::string& folder) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the lock after this object closed its own.
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return;
    }
    // The first try does not block, so that a wait can be told apart; the second blocks, and
    // starts again when a signal cuts it short.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        hadToWait = true;
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                why = std::strerror(errno);
                return;
            }
    }
    isHeld = true;
}

FolderLock::~FolderLock() {
    if (fd >= 0) ::close(fd);
}

bool MappedFile::open(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    size = ok ? static_cast<std::size_t>(st.st_size) : 0;
    // mmap rejects a length of 0, so an empty file skips it and still succeeds. A mapping stays
    // valid after its descriptor is closed.
    if (ok && size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) {
            mapping = p;
            data = static_cast<const char*>(p);
            ::madvise(p, size, MADV_SEQUENTIAL);
        }
    }
    if (!ok) {
        *error = "cannot map " + path + ": " + std::strerror(errno);
        size = 0;
    }
    ::close(fd);
    return ok;
}

MappedFile::~MappedFile() {
    if (mapping) ::munmap(mapping, size);
}

std::FILE* open_file(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool stderr_is_terminal() {
    return ::isatty(2) == 1;
}

}  // namespace platform
