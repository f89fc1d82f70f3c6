// The Windows implementation: wide-character Win32 calls throughout, so client folders with
// non-ASCII names work.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h goes before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <io.h>
#include <shellapi.h>

#include <string>

#include "platform/platform.h"
#include "platform/wide_text_win.h"

namespace platform {

// The first call measures, the second fills: "é" is two bytes in and one wide character out. The
// length is passed, so no terminator is counted. Empty text returns early because the call fails
// on length 0.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

namespace {

// The last-resort box must offer OK and Cancel: style value 1.
static_assert(MB_OKCANCEL == 1, "MB_OKCANCEL is style value 1");

bool ends_with_ci(const std::wstring& s, const std::wstring& suffix) {
    if (s.size() < suffix.size()) return false;
    return _wcsicmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

std::wstring full_path(const std::wstring& path) {
    // Without a buffer the call gives the size including the terminator, with one the length
    // without it: for "C:\a" first 5, then 4.
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring w(n, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), n, &w[0], nullptr);
    // `got` reaches `n` when the result no longer fits, as when the current directory changed
    // between the calls. The path then goes back unchanged.
    if (got == 0 || got >= n) return path;
    w.resize(got);
    return w;
}

bool is_absolute(const std::wstring& p) {
    // A drive letter or a leading slash is enough, so "C:game.exe" and "\game.exe" are not put
    // behind `workdir`; full_path completes them.
    return (p.size() >= 2 && p[1] == L':') || (!p.empty() && (p[0] == L'\\' || p[0] == L'/'));
}

// A relative program lies inside `workdir`. The result is absolute because CreateProcessW
// resolves a relative application name against our own current directory, and cmd.exe
// resolves the batch path against the child's, which is `workdir`.
std::wstring program_path(const std::string& program, const std::string& workdir) {
    std::wstring p = widen(program);
    if (!is_absolute(p) && !workdir.empty()) {
        // For example, "bin/run.exe" in "D:/client" is joined to "D:/client\bin/run.exe", which
        // full_path turns into "D:\client\bin\run.exe".
        std::wstring dir = widen(workdir);
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        p = dir + p;
    }
    return full_path(p);
}

// Qt hands over folders with forward slashes; the child gets the folder in Windows form.
std::wstring working_dir(const std::string& workdir) {
    return workdir.empty() ? std::wstring() : full_path(widen(workdir));
}

bool is_file(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool create_process(const std::wstring& application, const std::wstring& commandLine,
                    const std::wstring& workdir, bool wait) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a private copy.
    std::wstring buffer = commandLine;
    // An empty `application` passes null, and Windows then searches for the program named first in
    // the command line. The child inherits no handles, so it cannot keep this process's lock files
    // open.
    BOOL ok =
        CreateProcessW(application.empty() ? nullptr : application.c_str(), &buffer[0], nullptr, nullptr,
                       FALSE, 0, nullptr, workdir.empty() ? nullptr : workdir.c_str(), &si, &pi);
    if (!ok) return false;
    if (wait) WaitForSingleObject(pi.hProcess, INFINITE);
    // Both handles are the caller's to close; closing them does not end the process.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

std::wstring quoted(const std::wstring& s) {
    return L"\"" + s + L"\"";
}

// lpApplicationName is never searched for, so the interpreter needs its full path.
std::wstring command_interpreter() {
    DWORD n = GetEnvironmentVariableW(L"ComSpec", nullptr, 0);
    // The size counts the terminator, so 1 means a variable that is set but empty.
    if (n > 1) {
        std::wstring w(n, L'\0');
        DWORD got = GetEnvironmentVariableW(L"ComSpec", &w[0], n);
        if (got > 0 && got < n) {
            w.resize(got);
            return w;
        }
    }
    wchar_t system[MAX_PATH];
    UINT len = GetSystemDirectoryW(system, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
    return std::wstring(system, len) + L"\\cmd.exe";
}

}  // namespace

bool take_and_release_lock(const std::string& path, const std::function<void()>& whileHeld) {
    // Sharing reads and writes lets other processes open the file and queue for the lock. Deletion
    // is not shared, so the file cannot be removed while this handle is open.
    HANDLE h =
        CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // A synchronous handle: LockFileEx blocks until the other process lets go.
    OVERLAPPED ov{};
    // The range starts at the offset in `ov`, 0, and may reach past the file's end, so an empty
    // file can be locked too. Unlocking must name the same range.
    bool ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov) != 0;
    if (ok && whileHeld) whileHeld();
    if (ok) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(h);
    return ok;
}

bool hold_lock_while_alive(const std::string& path) {
    // Not inheritable: the game the launcher starts must not keep the run alive.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
        CloseHandle(h);
        return false;
    }
    return true;  // the handle stays open: the lock ends with the process
}

bool lock_is_held(const std::string& path) {
    // The sharing flags must admit the owner's read and write access, or this open would fail and
    // a held lock would count as free.
    HANDLE h =
        CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov{};
    const bool taken =
        LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov) != 0;
    // The error is read only when locking failed, and before another call can change it. Any other
    // error counts as not held.
    const bool held = !taken && GetLastError() == ERROR_LOCK_VIOLATION;
    if (taken) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(h);
    return held;
}

void clear_compat_layer(const std::string& absoluteExePath) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", 0,
                      KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    // The program's path is the name of the value, not its data. The key was opened with
    // KEY_SET_VALUE, which is enough to delete it.
    RegDeleteValueW(key, widen(absoluteExePath).c_str());
    RegCloseKey(key);
}

bool is_modern_windows() {
    // GetVersionEx reports 6.2 to programs whose manifest does not name Windows 10; RtlGetVersion does not.
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    // ntdll is loaded in every process, and GetModuleHandleW adds no reference, so there is
    // nothing to free.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return false;
    auto fn =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return false;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (fn(&info) != 0) return false;
    return is_modern_windows_version(info.dwMajorVersion, info.dwBuildNumber);
}

void show_last_resort_box(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OKCANCEL);
}

bool start_detached(const std::string& program, const std::string& workdir) {
    const std::wstring path = program_path(program, workdir);
    if (!is_file(path)) return false;
    // The path goes in twice: as the application, which starts exactly this file, and quoted as
    // the command line's first word, so that spaces do not split it.
    return create_process(path, quoted(path), working_dir(workdir), false);
}

bool run_and_wait(const std::string& program, const std::string& workdir) {
    const std::wstring path = program_path(program, workdir);
    if (!is_file(path)) return false;
    if (ends_with_ci(path, L".bat") || ends_with_ci(path, L".cmd")) {
        // Batch files need the command interpreter. With /s, cmd strips only the outer pair of
        // quotes, so a path with spaces stays one quoted word.
        const std::wstring cmd = command_interpreter();
        // For "D:\my game\run.bat" the text after /c is ""D:\my game\run.bat""; cmd drops the
        // outer pair and runs the quoted path.
        return create_process(cmd, quoted(cmd) + L" /s /c \"" + quoted(path) + L"\"", working_dir(workdir),
                              true);
    }
    return create_process(path, quoted(path), working_dir(workdir), true);
}

bool open_log_file(const std::string& logFile, const std::string& workdir) {
    // With no application given, notepad.exe is searched for; the ".\" in its argument means
    // `workdir`, the viewer's current directory.
    return create_process(std::wstring(), widen(log_viewer_command(logFile)), working_dir(workdir), false);
}

bool open_folder(const std::string& workdir) {
    return create_process(std::wstring(), widen(folder_view_command()), working_dir(workdir), false);
}

bool init_sockets() {
    // A static local is set once even when several threads get here together, so WSAStartup runs a
    // single time and a failure is remembered, not retried.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

std::string current_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring w(n, L'\0');
    DWORD got = GetCurrentDirectoryW(n, &w[0]);
    // Empty when the call failed or the directory's path grew between the two calls.
    w.resize(got < n ? got : 0);
    return narrow(w);
}

std::string absolute_path(const std::string& relative) {
    return narrow(full_path(widen(relative)));
}

std::string executable_path() {
    // Room for the longest path Windows takes, 32767 characters, and a terminator. On failure `n`
    // is 0 and the result empty.
    std::wstring w(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, &w[0], static_cast<DWORD>(w.size()));
    w.resize(n);
    return narrow(w);
}

std::vector<std::string> command_line_arguments(int, char**) {
    std::vector<std::string> args;
    int n = 0;
    // The array and its strings are one block, so a single LocalFree releases them after the
    // copies are made.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return args;
    for (int i = 1; i < n; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

long long free_space(const std::string& folder) {
    std::wstring dir = full_path(widen(folder.empty() ? std::string(".") : folder));
    // GetDiskFreeSpaceExW wants the trailing backslash on a network share's name. The amount it
    // returns is what this user may use, so a quota can lower it.
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<long long>(available.QuadPart);
}

void start_writeback(int, long long, long long) {
    // No call starts the writes without waiting for them; the lazy writer does it.
}

bool flush_to_disk(int fd) {
    // The descriptor still owns the handle, so it is not closed here. Bytes in a stdio buffer must
    // reach the descriptor before this call.
    const intptr_t handle = _get_osfhandle(fd);
    return handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

long long volume_id(int) {
    return -1;
}

bool flush_volume(int) {
    // Flushing a whole volume needs administrator rights there.
    return false;
}

namespace {
std::string error_text(DWORD code) {
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return "no space left on the device";
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer, hence the
    // LocalFree below. No arguments are given, so marks such as %1 are left as they are.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    // System messages usually end in a period and a line break, which do not fit inside the
    // callers' sentences: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? "system error " + std::to_string(code) : narrow(text);
}
}  // namespace

std::string last_error_text() {
    return error_text(GetLastError());
}

std::string replace_blocker(const std::string& path, bool* inUse) {
    if (inUse) *inUse = false;
    // The rights a replace needs; sharing everything, so only another holder's sharing refuses.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // DELETE only asked for the right: closing the handle leaves the file in place.
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    // Saved first, since building the text makes further system calls that may change it.
    const DWORD code = GetLastError();
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return {};
        case ERROR_SHARING_VIOLATION:
            if (inUse) *inUse = true;
            return "the file is in use by another program (sharing violation: " + error_text(code) + ")";
        case ERROR_LOCK_VIOLATION:
            if (inUse) *inUse = true;
            return "the file is in use by another program (lock violation: " + error_text(code) + ")";
        case ERROR_ACCESS_DENIED:
            return "the file cannot be written (access denied: read-only, a folder or not permitted: " +
                   error_text(code) + ")";
        default:
            return "the file cannot be opened for writing (" + error_text(code) + ")";
    }
}

}  // namespace platform
