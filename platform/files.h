#pragma once
// Files and folders the operator's tool needs beyond the standard library: a private key file,
// the swap of a release folder, a lock beside it, a read-only mapping. Paths are UTF-8.
#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// Creates `path` and writes `contents`, never replacing an existing file, so that only its owner
// (the current user) can read or change it: mode 0600 on POSIX; on Windows, with that user as
// owner and a protected access list holding that user alone (no entry inherited from the folder).
// A file that cannot be written whole is removed again.
bool create_private_file(const std::string& path, const std::string& contents, std::string* error);

// Whether no one but the file's owner is granted anything on it (POSIX: no group or other bits;
// Windows: a protected access list whose every entry allows, and names the owner).
bool only_owner_can_access(const std::string& path);

// Swaps two existing folders in one step (Linux: renameat2 RENAME_EXCHANGE). False where the
// system has no such step (Windows) or it fails; nothing has moved then.
bool exchange_folders(const std::string& a, const std::string& b);

// Creates a new folder named `prefix` followed by six random letters and returns its path; empty
// when none could be made. `shared`: others may read it as they may read this user's new files
// (POSIX: the umask; Windows: the parent's inherited permissions); otherwise private on POSIX.
std::string create_unique_folder(const std::string& prefix, bool shared);

// An exclusive lock tied to a folder, between processes that take it this way, held while the
// object lives and released when the process ends however it ends. POSIX: flock on the folder;
// Windows: a named mutex of the folder's full path (a folder cannot be locked there).
class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return isHeld; }
    // Another process held it first, and this one waited for it.
    bool waited() const { return hadToWait; }
    // Why it is not held.
    const std::string& error() const { return why; }

private:
    void* handle = nullptr;
    int fd = -1;
    bool isHeld = false;
    bool hadToWait = false;
    std::string why;
};

// A whole file mapped read-only; an empty file maps to nothing (`data` null, `size` 0).
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // False with `error` set ("cannot open PATH: why", "cannot map PATH: why").
    bool open(const std::string& path, std::string* error);
    const char* data = nullptr;
    std::size_t size = 0;

private:
    void* mapping = nullptr;
};

// std::fopen with a UTF-8 path (on Windows the narrow fopen reads the ANSI code page).
std::FILE* open_file(const std::string& path, const char* mode);

// Whether standard error is a terminal where a line can be redrawn in place with VT escapes
// (Windows: a console, switched to take them; false where it cannot).
bool stderr_is_terminal();

}  // namespace platform
