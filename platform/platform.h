#pragma once
// The thin layer over the operating system. Free of Qt so it cross-compiles with MinGW.
// Strings are UTF-8; the Windows implementation converts to wide characters.
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Takes an exclusive lock on `path` (waiting while another process holds it), runs `whileHeld`
// if given, and releases it. False when the file cannot be created or opened.
bool take_and_release_lock(const std::string& path, const std::function<void()>& whileHeld = {});

// Creates `path` and locks it for as long as this process lives (the handle is never closed, and
// no child inherits it), so that another process can tell the owner is alive. False when it cannot.
bool hold_lock_while_alive(const std::string& path);
// Whether another process holds the lock on `path` now (never waits). False when the file is
// missing or its lock can be taken, that is, when its owner has ended.
bool lock_is_held(const std::string& path);

// Deletes the compatibility-layer value named `absoluteExePath` under HKCU. Failures ignored.
void clear_compat_layer(const std::string& absoluteExePath);

// Windows 10 build 14393 or later.
bool is_modern_windows();
bool is_modern_windows_version(unsigned major, unsigned build);

// Last-resort error box: MessageBoxW with OK/Cancel on Windows, standard error elsewhere.
void show_last_resort_box(const std::string& title, const std::string& text);

// Starts a program with no arguments in `workdir` without waiting. False when it did not start.
// A relative `program`, here and in run_and_wait, lies inside `workdir`.
bool start_detached(const std::string& program, const std::string& workdir);
// Runs a program (or a batch file, through the command interpreter) and waits for its end.
// False when it could not be started; the exit status is ignored.
bool run_and_wait(const std::string& program, const std::string& workdir);

// Command lines of the log viewer and the folder view ("notepad.exe \".\\patch.log\"" on Windows).
std::string log_viewer_command(const std::string& logFile);
std::string folder_view_command();
// Starts a command line without waiting (POSIX: the desktop's default opener).
bool open_log_file(const std::string& logFile, const std::string& workdir);
bool open_folder(const std::string& workdir);

// Starts the system's sockets layer once per process (Winsock; nothing elsewhere). Name lookups
// need it, and libcurl starts it only when its first handle is made.
bool init_sockets();

std::string absolute_path(const std::string& relative);
std::string current_directory();

// The running executable's full path.
std::string executable_path();

// The arguments after the program's name, in UTF-8. Windows: from the wide command line, since
// `argv` there is in the ANSI code page and turns other letters into "?"; elsewhere: `argv`.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Bytes the current user may still write on the volume that holds `folder` (an existing
// folder); -1 when it cannot be told.
long long free_space(const std::string& folder);

// Starts writing the file's changed bytes from `offset` (`length` 0: to its end) to the disk
// without waiting for them, so that the flush that makes the file durable has little left to
// do. Linux (sync_file_range); elsewhere nothing, the system's own write-back does it.
void start_writeback(int fd, long long offset, long long length);

// Makes the file's contents durable, with what reading them back needs (its size), before a
// rename publishes it; false on failure (the reason in last_error_text()). `fd` is a C runtime
// descriptor on Windows too.
bool flush_to_disk(int fd);

// What tells the volume that holds the open file apart from other volumes; -1 where it cannot
// be told (Windows: each file is then flushed on its own).
long long volume_id(int fd);

// Makes everything written to the volume that holds the open file durable in one flush, so
// that many files cost one barrier instead of one each; false where there is no such flush
// (Linux only: syncfs) or it failed, and the files are then flushed each on its own.
bool flush_volume(int fd);

// Why `path` cannot take new contents now, in words; empty when it can (a missing file can).
// The file is opened for writing without truncating it, as its replacement will need it:
// on Windows also for deletion and sharing everything, so a file another program holds open
// answers with a sharing or lock violation, as the replace itself would after the download.
// `inUse` (when given) says whether another program holds the file, as opposed to any other
// reason it cannot be written.
std::string replace_blocker(const std::string& path, bool* inUse = nullptr);

// This thread's last system error (errno; GetLastError on Windows) in words. A full disk reads
// "no space left on the device" everywhere.
std::string last_error_text();

}  // namespace platform
