// POSIX stand-in for the Windows layer: what players run is Windows; this keeps the rest of
// the program runnable and testable on Linux.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Spawns argv in workdir; returns the child's pid, or -1 when it could not be started
// (a close-on-exec pipe tells an exec failure apart from a program that exits at once).
pid_t spawn_in(const std::vector<std::string>& args, const std::string& workdir) {
    // The pointers lead into the strings of `args`, which must stay unchanged until the exec; the
    // null pointer marks the end of the list.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        int err = 0;
        // An empty `workdir` leaves the child in the parent's folder. A failed chdir is reported
        // like a failed exec, so the program never runs in the wrong folder.
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
            err = errno;
        } else {
            // Returns only on failure. PATH is searched just for a name without a slash, which is
            // how "xdg-open" is found.
            execvp(argv[0], argv.data());
            err = errno;
        }
        ssize_t ignored = write(fds[1], &err, sizeof err);
        (void)ignored;
        // _exit, not exit: the forked copy must not run the parent's exit handlers or flush its
        // buffered output a second time.
        _exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; were it open, the read below would wait on
    // after a successful exec, as the pipe would not end.
    int err = 0;
    ssize_t n;
    do {
        n = read(fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    // Bytes arrive only when chdir or exec failed; a successful exec closes the pipe and read
    // gives 0. The failed child is reaped here, since the caller gets no pid to wait for.
    if (n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

void wait_for(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A relative program lies inside `workdir`. The result is absolute because the child changes
// into `workdir` before it executes the path.
std::string resolve(const std::string& program, const std::string& workdir) {
    // For example, "bin/run" in "client", with "/home/u" as the current directory, gives
    // "/home/u/client/bin/run".
    if (!program.empty() && program[0] == '/') return program;
    return absolute_path(workdir.empty() ? program : workdir + "/" + program);
}

}  // namespace

bool take_and_release_lock(const std::string& path, const std::function<void()>& whileHeld) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    if (whileHeld) whileHeld();
    // Unlocking outright frees the lock even if a child forked during `whileHeld` still shares the
    // open file; close alone would not.
    flock(fd, LOCK_UN);
    ::close(fd);
    return true;
}

bool hold_lock_while_alive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock ends with the process
}

bool lock_is_held(const std::string& path) {
    // Without O_CREAT a missing file stays missing, and with O_NOFOLLOW a symbolic link at `path`
    // counts as not held.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int result;
    while ((result = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Only EWOULDBLOCK means held; another flock error counts as not held. errno is read before
    // close can change it.
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also releases the lock if it was taken
    return held;
}

void clear_compat_layer(const std::string&) {}

bool is_modern_windows() {
    return false;
}

void show_last_resort_box(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

bool start_detached(const std::string& program, const std::string& workdir) {
    const std::string path = resolve(program, workdir);
    // access with X_OK also succeeds for a folder that can be entered, hence the regular-file
    // test.
    if (!is_regular_file(path) || access(path.c_str(), X_OK) != 0) return false;
    // Double fork so the game outlives us without becoming a zombie of the launcher.
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();
        // spawn_in returns once the exec has succeeded or failed, so this child's exit status
        // tells the launcher whether the program started. When the child ends, the system hands
        // the program to another parent, which reaps it.
        pid_t grandchild = spawn_in({path}, workdir);
        _exit(grandchild < 0 ? 127 : 0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool run_and_wait(const std::string& program, const std::string& workdir) {
    const std::string path = resolve(program, workdir);
    if (!is_regular_file(path)) return false;
    std::vector<std::string> args;
    // The suffix test is case-sensitive. The shell reads the batch file as a script, so that needs
    // no execute permission.
    if (ends_with(path, ".bat") || ends_with(path, ".cmd")) {
        args = {"/bin/sh", path};
    } else {
        if (access(path.c_str(), X_OK) != 0) return false;
        args = {path};
    }
    pid_t pid = spawn_in(args, workdir);
    if (pid < 0) return false;
    wait_for(pid);
    return true;
}

namespace {
// Forks twice, as start_detached does. True means that xdg-open was started, not that it managed
// to open `target`.
bool open_with_desktop(const std::string& target, const std::string& workdir) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();
        pid_t grandchild = spawn_in({"xdg-open", target}, workdir);
        _exit(grandchild < 0 ? 127 : 0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
}  // namespace

bool open_log_file(const std::string& logFile, const std::string& workdir) {
    // The "./" keeps a name that begins with a dash from being read as an option.
    return open_with_desktop("./" + logFile, workdir);
}

bool open_folder(const std::string& workdir) {
    return open_with_desktop(".", workdir);
}

bool init_sockets() {
    return true;
}

std::string current_directory() {
    char buf[PATH_MAX];
    // When getcwd fails, "." stands in, and absolute_path then yields a path that is still
    // relative.
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

std::string absolute_path(const std::string& relative) {
    if (!relative.empty() && relative[0] == '/') return relative;
    return current_directory() + "/" + relative;
}

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

long long free_space(const std::string& folder) {
    struct statvfs st;
    if (statvfs(folder.c_str(), &st) != 0) return -1;
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

void start_writeback(int fd, long long offset, long long length) {
#ifdef __linux__
    // Only starts the writes; an error shows again in the flush that follows.
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

// Covers only what the descriptor has been given: bytes still in a stdio buffer must be flushed to
// it first.
bool flush_to_disk(int fd) {
    int result;
    do {
#if defined(__APPLE__)
        result = ::fsync(fd);
#else
        // The data and the size that reading it needs; the times are not worth a second write.
        result = ::fdatasync(fd);
#endif
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

long long volume_id(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<long long>(st.st_dev);
}

bool flush_volume(int fd) {
#ifdef __linux__
    // Since Linux 5.8 a write-back error of the volume is reported here too.
    return ::syncfs(fd) == 0;
#else
    (void)fd;
    return false;
#endif
}

namespace {
std::string error_text(int code) {
    if (code == ENOSPC || code == EDQUOT) return "no space left on the device";
    return std::strerror(code);
}
}  // namespace

std::string last_error_text() {
    return error_text(errno);
}

std::string replace_blocker(const std::string& path, bool* inUse) {
    if (inUse) *inUse = false;
    int fd;
    do {
        // Neither O_CREAT nor O_TRUNC: the probe leaves the file as it is. O_NONBLOCK keeps it
        // from waiting on a pipe that has no reader.
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // Saved at once, since building the texts below may change errno.
    const int code = errno;
    switch (code) {
        case ENOENT:
            return {};
        case ETXTBSY:
            if (inUse) *inUse = true;
            return "the file is in use by a running program (text file busy: " + error_text(code) + ")";
        case EISDIR:
            return "a folder stands where the file goes (" + error_text(code) + ")";
        case EACCES:
        case EPERM:
        case EROFS:
            return "the file cannot be written (access denied: " + error_text(code) + ")";
        default:
            return "the file cannot be opened for writing (" + error_text(code) + ")";
    }
}

}  // namespace platform
