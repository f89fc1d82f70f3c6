// Checks of the platform layer. Free of Qt and GTest, so the same file runs natively and,
// cross-compiled with MinGW, under Wine. The program also plays the helper processes: a copy of
// it named after a role ("writer.exe", "sleeper.exe", ...) acts that role in its working
// directory, because the layer starts programs without arguments.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "platform/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A folder name with a space and non-ASCII letters, as a player's client folder may have.
const char* const CLIENT_FOLDER = "Drov\xC3\xA0n client \xC3\xBC";
// The Windows branch of role_lock_holder spells this name again as a wide literal, so a change
// here has to be made there too.
const char* const LOCK_NAME = "drovan.lock";
// Helpers give up after this long, so a faulty layer fails the run instead of hanging it.
const int GIVE_UP_MS = 60000;

#ifdef _WIN32
const char SEP = '\\';
#else
const char SEP = '/';
#endif

// The test strings are UTF-8. A path built straight from a narrow string would be read in the ANSI
// code page on Windows and lose the accented letters.
fs::path u8(const std::string& s) {
    return fs::u8path(s);
}
// Depends on u8string() returning std::string, which holds up to C++17; from C++20 on it returns
// std::u8string.
std::string utf8(const fs::path& p) {
    return p.u8string();
}

void sleep_ms(int ms) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    // The nanosecond part must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
#endif
}

// Binary mode keeps "\n" a single byte on Windows, so contents can be compared exactly. Empty
// content still creates the file, which is how the marker files are made.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls every 20 ms, so up to 3000 times, and tells only that the file exists. Its content may
// still be on the way, so a reader needs some later sign that the writer has finished.
bool wait_for_file(const fs::path& p) {
    for (int waited = 0; waited < GIVE_UP_MS; waited += 20) {
        // With an error code a failed lookup counts as "not there yet" instead of throwing out of
        // the loop.
        std::error_code ec;
        if (fs::exists(p, ec)) return true;
        sleep_ms(20);
    }
    return false;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: UTF-8 bytes above 0x7F would be negative as plain char,
    // which std::tolower does not allow.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
    // With -1 as the input length the count includes the terminating zero: "ab" gives n = 3 and a
    // string of 2. The second call writes that zero onto the string's own terminator. A failed
    // conversion gives n = 0 and an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the export
// tells the two apart.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
bool under_wine() {
    return false;
}
#endif

// ---- the roles of the helper copies; each works in its current directory ----

// Holds the lock for a moment and says when it lets go.
int role_lock_holder() {
#ifdef _WIN32
    // Sharing for reading and writing lets another process open the file while it is locked.
    // Without it that process would fail at the open and never get as far as waiting for the lock.
    HANDLE h = CreateFileW(L"drovan.lock", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    OVERLAPPED ov{};
    // Without LOCKFILE_FAIL_IMMEDIATELY this call waits until the lock is free. The range starts
    // at offset 0 with the largest length, and may reach past the end of the file, so an empty
    // file can be locked too.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) return 3;
    write_file("lock.held", "");
    // Long against the 20 ms polling of wait_for_file, so the test normally asks for the lock
    // while it is still held here.
    sleep_ms(500);
    // Has to come before the unlock. The other way round, the waiting test could get the lock and
    // look for this marker before it exists.
    write_file("lock.releasing", "");
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(h);
#else
    int fd = ::open(LOCK_NAME, O_RDWR | O_CREAT, 0644);
    // After a failure lock.held is never written. The test does not look at the exit code, so it
    // notices through wait_for_file running out of time.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 2;
    write_file("lock.held", "");
    sleep_ms(500);
    write_file("lock.releasing", "");
    flock(fd, LOCK_UN);
    ::close(fd);
#endif
    return 0;
}

// Takes a moment, so a caller that does not wait finds no marker yet.
int role_writer() {
    sleep_ms(300);
    write_file("writer.done", "");
    return 0;
}

// Records how it was started, then stays until told to go (or gives up).
int role_recorder(const std::string& role) {
    std::string commandLine;
#ifdef _WIN32
    commandLine = narrow(GetCommandLineW());
#endif
    // The command line is recorded on Windows only; elsewhere the first line stays empty.
    // check_not_waited splits this text at the first newline, so the order of the two parts is
    // fixed.
    write_file(role + ".started", commandLine + "\n" + platform::current_directory());
    // The result is not used: released or timed out, the helper goes on to write .done. If the
    // layer wrongly waited for it, the caller would get control back only after the time limit and
    // find .done already there.
    wait_for_file(role + ".release");
    write_file(role + ".done", "");
    return 0;
}

// Holds the lock of its folder for a moment and says when it lets go.
int role_folder_locker() {
    const platform::FolderLock lock(".");
    if (!lock.held()) return 2;
    write_file("folder.held", "");
    sleep_ms(500);
    // Written while `lock` is still in scope. There is no explicit release, so the marker comes
    // before the end of the lock.
    write_file("folder.releasing", "");
    return 0;
}

int role_modern_probe() {
    // The answer goes through a file because run_and_wait hands back no output;
    // modern_windows_under_wine reads it.
    write_file("modern.result", platform::is_modern_windows() ? "1" : "0");
    return 0;
}

// ---- the harness ----

struct Run {
    // A failed check is counted and the case goes on, so a case must itself guard what a failure
    // leaves unusable, such as a null file or module handle.
    int failedChecks = 0;
    void check(bool ok, const char* what, int line, const std::string& detail = std::string()) {
        if (ok) return;
        ++failedChecks;
        std::printf("    line %d: %s%s%s\n", line, what, detail.empty() ? "" : " -- ", detail.c_str());
    }
};
#define CHECK(run, cond) (run).check((cond), #cond, __LINE__)
// `a` is expanded twice and evaluated both times, even when the check passes. It must therefore be
// repeatable and convertible to std::string; a call such as replace_blocker really runs twice.
#define CHECK_EQ(run, a, b) (run).check((a) == (b), #a " == " #b, __LINE__, "got \"" + std::string(a) + "\"")

// Every case starts in the client folder with the helper copies in place.
struct Fixture {
    fs::path base;    // parent of the client folder
    fs::path client;  // the client folder, also the current directory
    std::string clientUtf8() const { return utf8(client); }
};

// The .exe ending is used on POSIX systems as well, so the cases can start the same names
// everywhere. main finds the role again by taking the stem of the file name.
void copy_self_as(const fs::path& self, const fs::path& dir, const std::string& role) {
    const fs::path target = dir / (role + ".exe");
    fs::copy_file(self, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
}

// Marker files outlast the case that made them, and a left-over one would satisfy wait_for_file or
// an existence check at once. Removing one that is not there is no error. The folder.* and
// arguments.result files are cleared by the cases that use them.
void remove_markers(const Fixture& f) {
    for (const char* m : {"writer.done", "bat.done", "lock.held", "lock.releasing", "modern.result"})
        fs::remove(f.client / m);
}

// ---- the cases ----

void command_lines(Run& r, const Fixture&) {
    // These commands are compared as text on every platform, backslash included; nothing is
    // started here. On Windows log_and_folder_views checks that the same text reaches the started
    // program.
    CHECK_EQ(r, platform::log_viewer_command("patch.log"), std::string("notepad.exe \".\\patch.log\""));
    CHECK_EQ(r, platform::folder_view_command(), std::string("explorer.exe \".\""));
}

void modern_version_rule(Run& r, const Fixture&) {
    struct Row {
        unsigned major, build;
        bool modern;
    };
    // Both parts of the rule are needed: major at least 10 and build at least 14393. 10.14392
    // fails by one build, and 6.20000 fails in spite of its high build.
    const Row rows[] = {{10, 14393, true}, {10, 14392, false}, {10, 22631, true},
                        {6, 9600, false},  {6, 20000, false},  {11, 14393, true}};
    for (const Row& row : rows)
        r.check(platform::is_modern_windows_version(row.major, row.build) == row.modern, "version rule",
                __LINE__, std::to_string(row.major) + "." + std::to_string(row.build));
}

void lock_new_and_existing_file(Run& r, const Fixture& f) {
    // The client folder is new in each run, so the first call has to create this file itself and
    // leave it behind after the release.
    const std::string path = utf8(f.client / "fresh.lock");
    CHECK(r, platform::take_and_release_lock(path));
    CHECK(r, fs::is_regular_file(u8(path)));
    CHECK(r, platform::take_and_release_lock(path));  // an existing file serves as well
}

void lock_unusable(Run& r, const Fixture& f) {
    // Read-only files are not in this table: the tests may run as root, who may write anyway.
    const fs::path paths[] = {f.client / "a folder", f.client / "no such folder" / LOCK_NAME};
    fs::create_directory(f.client / "a folder");
    for (const fs::path& p : paths)
        r.check(!platform::take_and_release_lock(utf8(p)), "unusable lock file fails", __LINE__, utf8(p));
}

void lock_waits_for_holder(Run& r, const Fixture& f) {
    remove_markers(f);
    CHECK(r, platform::start_detached("lock-holder.exe", f.clientUtf8()));
    // Makes sure the holder has the lock before we ask for it. Otherwise we could be first, return
    // at once and find no lock.releasing.
    CHECK(r, wait_for_file(f.client / "lock.held"));
    // The bare name is resolved in the current directory, which is the client folder, so this is
    // the very file the holder has locked.
    CHECK(r, platform::take_and_release_lock(LOCK_NAME));
    // The holder writes this just before it lets go: present only if we waited for it.
    CHECK(r, fs::exists(f.client / "lock.releasing"));
}

void private_files(Run& r, const Fixture& f) {
    const std::string key = utf8(f.client / "update \xC3\xA9.key");
    std::string error;
    r.check(platform::create_private_file(key, "secret\n", &error), "created", __LINE__, error);
    CHECK_EQ(r, read_file(u8(key)), std::string("secret\n"));
    // Wine keeps no access lists: it answers with one made up from the Unix mode. The read-back
    // checks run natively and on Windows.
    const bool listsKept = !under_wine();
    CHECK(r, !listsKept || platform::only_owner_can_access(key));
    // An existing file is never replaced, nor opened up.
    CHECK(r, !platform::create_private_file(key, "other\n", &error));
    r.check(error.find("cannot create") == 0, "says why", __LINE__, error);
    CHECK_EQ(r, read_file(u8(key)), std::string("secret\n"));
    CHECK(r, !listsKept || platform::only_owner_can_access(key));
    const std::string missing = utf8(f.client / "no such folder" / "update.key");
    CHECK(r, !platform::create_private_file(missing, "secret\n", &error));
    // What a file made the ordinary way gets is not private: the check tells the two apart.
    const fs::path ordinary = f.client / "ordinary.pub";
    write_file(ordinary, "public\n");
#ifndef _WIN32
    // Sets the mode outright instead of leaving it to the umask: with a umask of 077 the file
    // would come out private and the check below would fail.
    fs::permissions(ordinary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
#endif
    CHECK(r, !platform::only_owner_can_access(utf8(ordinary)));
}

void release_folders(Run& r, const Fixture& f) {
    // This folder is left in place. folder_lock_waits_for_holder, which comes later in the table,
    // locks it as its second folder, so the order of the two cases matters.
    const fs::path parent = f.client / "served";
    const fs::path www = parent / "www";
    fs::create_directories(www);
    write_file(www / "patchlist", "old");
    const std::string prefix = utf8(parent / ".www.publish-");
    const std::string a = platform::create_unique_folder(prefix, true);
    const std::string b = platform::create_unique_folder(prefix, false);
    r.check(!a.empty() && a != b && fs::is_directory(u8(a)) && fs::is_directory(u8(b)), "two new folders",
            __LINE__, a + " " + b);
    // The name is the prefix plus exactly six characters, and the folder thus lies beside www in
    // the same parent.
    r.check(a.size() == prefix.size() + 6 && a.compare(0, prefix.size(), prefix) == 0, "named by the prefix",
            __LINE__, a);
    // A missing parent is not created; the failure shows as an empty string.
    CHECK(r, platform::create_unique_folder(utf8(parent / "missing" / ".p-"), true).empty());
    write_file(u8(a) / "patchlist", "new");
    // This is an exchange, not a replacement: after success both names still exist, www with "new"
    // and the unique folder with "old".
    const bool swapped = platform::exchange_folders(a, utf8(www));
#ifdef _WIN32
    // No one-step swap there: nothing may have moved.
    CHECK(r, !swapped);
    CHECK_EQ(r, read_file(www / "patchlist"), std::string("old"));
    CHECK_EQ(r, read_file(u8(a) / "patchlist"), std::string("new"));
#else
    CHECK(r, swapped);
    CHECK_EQ(r, read_file(www / "patchlist"), std::string("new"));
    CHECK_EQ(r, read_file(u8(a) / "patchlist"), std::string("old"));
#endif
}

void folder_lock_waits_for_holder(Run& r, const Fixture& f) {
    for (const char* m : {"folder.held", "folder.releasing"}) fs::remove(f.client / m);
    CHECK(r, platform::start_detached("folder-locker.exe", f.clientUtf8()));
    CHECK(r, wait_for_file(f.client / "folder.held"));
    // The holder locked the same folder as ".", so both spellings have to lead to one lock for
    // this to wait.
    const platform::FolderLock lock(f.clientUtf8());
    CHECK(r, lock.held());
    CHECK(r, lock.waited());
    // The holder writes this just before it lets go: present only if we waited for it.
    CHECK(r, fs::exists(f.client / "folder.releasing"));
    // Taken while `lock` is still held: a lock on one folder must not hold up a lock on another,
    // not even on one inside it.
    const platform::FolderLock other(utf8(f.client / "served"));
    CHECK(r, other.held() && !other.waited());
}

void mapped_and_opened_files(Run& r, const Fixture& f) {
    const std::string path = utf8(f.client / "m\xC3\xA4pped.bin");
    std::FILE* out = platform::open_file(path, "wb");
    CHECK(r, out != nullptr);
    if (out) {
        std::fputs("mapped bytes", out);
        std::fclose(out);
    }
    std::string error;
    {
        platform::MappedFile m;
        r.check(m.open(path, &error), "maps", __LINE__, error);
        // The length is passed because a mapping holds just the file's bytes, 12 here, with no
        // terminator to rely on. The empty literal stands in for a null pointer after a failed
        // open.
        CHECK_EQ(r, std::string(m.data ? m.data : "", m.size), std::string("mapped bytes"));
    }
    write_file(f.client / "empty.bin", "");
    platform::MappedFile empty;
    // The systems refuse to map zero bytes, yet an empty file has to count as opened, with null
    // data and size 0. Callers must go by the result of open, not by the pointer.
    CHECK(r, empty.open(utf8(f.client / "empty.bin"), &error) && !empty.data && empty.size == 0);
    platform::MappedFile missing;
    CHECK(r, !missing.open(utf8(f.client / "missing.bin"), &error));
    r.check(error.find("cannot open") == 0, "says why", __LINE__, error);
    CHECK(r, platform::open_file(utf8(f.client / "missing.bin"), "rb") == nullptr);
}

void run_and_wait_programs(Run& r, const Fixture& f) {
    const std::string absolute = f.clientUtf8();
    // Only the folder's own name, so it can be found only from the parent folder; the row that
    // uses it sets f.base as the current directory.
    const std::string relative = CLIENT_FOLDER;
    std::string forward = absolute;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    struct Row {
        const char* program;
        std::string workdir;
        fs::path cwd;  // our own current directory during the call
        std::vector<const char*> markers;
    };
    const std::vector<Row> rows = {
        {"writer.exe", absolute, f.client, {"writer.done"}},
        {"writer.exe", "", f.client, {"writer.done"}},
        {"repair client.bat", absolute, f.client, {"writer.done", "bat.done"}},
        {"repair client.bat", relative, f.base, {"writer.done", "bat.done"}},
#ifdef _WIN32
        // Qt's form of a folder
        {"repair client.bat", forward, f.client, {"writer.done", "bat.done"}},
#endif
    };
    for (const Row& row : rows) {
        // The rows share their markers, so without this a row could pass on the files of the one
        // before.
        remove_markers(f);
        fs::current_path(row.cwd);
        const std::string label = std::string(row.program) + " in \"" + row.workdir + "\"";
        // Must be true even for the batch file, which ends with exit code 3: the result tells
        // whether the program was started, not how it ended.
        r.check(platform::run_and_wait(row.program, row.workdir), "run_and_wait started it", __LINE__, label);
        // writer.exe sleeps 300 ms before its marker and the batch file writes bat.done only after
        // that, so finding both shows that the call waited for the batch file and for the program
        // inside it.
        for (const char* m : row.markers)
            r.check(fs::exists(f.client / m), "finished before run_and_wait returned", __LINE__,
                    label + ": " + m);
    }
    fs::current_path(f.client);
}

void missing_programs(Run& r, const Fixture& f) {
    fs::create_directory(f.client / "config.exe");  // a folder with a program's name
    write_file(f.client / "readme.txt", "not a program\n");
    // These are an absent program, an absent batch file, a folder and a plain text file. run_cases
    // must not make a copy named drovanclient.exe, or the first of them would start.
    const char* programs[] = {"drovanclient.exe", "missing.bat", "config.exe", "readme.txt"};
    for (const char* p : programs) {
        r.check(!platform::start_detached(p, f.clientUtf8()), "start_detached fails", __LINE__, p);
        r.check(!platform::run_and_wait(p, f.clientUtf8()), "run_and_wait fails", __LINE__, p);
    }
}

// Starts `role`'s copy through `start` and checks that the call came back while it still runs.
void check_not_waited(Run& r, const Fixture& f, const std::string& role, const std::function<bool()>& start,
                      const std::string& expectedCommandLine) {
    CHECK(r, start());
    CHECK(r, wait_for_file(f.client / (role + ".started")));
    // The helper waits for .release, which is written only on the next line. A .done found here
    // means the start call came back only after the helper had given up.
    CHECK(r, !fs::exists(f.client / (role + ".done")));
    write_file(f.client / (role + ".release"), "");
    // Also the sign that .started is complete: the helper wrote and closed it long before .done,
    // so it can now be read whole. It lets the helper come to its end before the folder is cleaned
    // up.
    CHECK(r, wait_for_file(f.client / (role + ".done")));
    const std::string started = read_file(f.client / (role + ".started"));
    const std::string commandLine = started.substr(0, started.find('\n'));
    const std::string cwd = started.substr(started.find('\n') + 1);
    // Ignores the case of ASCII letters, as Windows does in paths. The accented letters still have
    // to agree byte for byte.
    r.check(lower(cwd) == lower(f.clientUtf8()), "started in the client folder", __LINE__, cwd);
    // An empty expectation means "do not compare"; that is what callers pass where no command line
    // is recorded or none is laid down.
    if (!expectedCommandLine.empty()) CHECK_EQ(r, commandLine, expectedCommandLine);
}

void start_detached_does_not_wait(Run& r, const Fixture& f) {
    check_not_waited(
        r, f, "sleeper", [&] { return platform::start_detached("sleeper.exe", f.clientUtf8()); },
        std::string());
}

void sockets_ready(Run& r, const Fixture&) {
    CHECK(r, platform::init_sockets());
    CHECK(r, platform::init_sockets());  // any number of calls
#ifdef _WIN32
    // Winsock refuses to create a socket in a process that has not started it up, so a valid
    // socket shows that init_sockets did its work.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    CHECK(r, s != INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
#endif
}

void absolute_paths(Run& r, const Fixture& f) {
    CHECK_EQ(r, platform::current_directory(), f.clientUtf8());
    CHECK_EQ(r, platform::absolute_path("drovanclient.exe"), f.clientUtf8() + SEP + "drovanclient.exe");
#ifdef _WIN32
    const std::string already = "C:\\Giochi\\Drov\xC3\xA0n\\drovanclient.exe";
#else
    const std::string already = "/opt/Drov\xC3\xA0n/drovanclient.exe";
#endif
    // A path that is already absolute must come back unchanged, letters outside ASCII included;
    // nothing here creates the file it names.
    CHECK_EQ(r, platform::absolute_path(already), already);
    CHECK(r, fs::is_regular_file(u8(platform::executable_path())));
}

#ifdef _WIN32
// Windows keeps a user's compatibility settings here, one value per program, named by the
// program's full path.
const wchar_t* const LAYERS = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    return w;
}

// A missing key counts as a missing value. The query passes no buffers, since only the existence
// matters.
bool layers_value_exists(const std::wstring& name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, LAYERS, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    bool found = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

// Opens the key and never creates it, so looking does not change what compat_layer_reset checks.
bool layers_key_exists() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, LAYERS, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void set_layers_value(const std::wstring& name) {
    HKEY key;
    // Opens the key or creates it if it is missing. A failure is not reported here; the "value set
    // up" check shows it.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, LAYERS, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    const wchar_t data[] = L"~ HIGHDPIAWARE";
    // The size is in bytes and takes in the terminating zero, as REG_SZ data should; sizeof on the
    // array gives both.
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
    RegCloseKey(key);
}

void delete_layers_value(const std::wstring& name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, LAYERS, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
}

// Only our own values are touched: on a real Windows machine the key holds the user's settings.
void compat_layer_reset(Run& r, const Fixture& f) {
    // The value is named by the client's absolute path, the way Windows records it.
    const std::string client = platform::absolute_path("drovanclient.exe");
    const std::wstring other = widen(utf8(f.client / "other.exe"));
    // Has to be read before the first row, because set_layers_value may create the key. It decides
    // whether the key may be removed afterwards.
    const bool keyWasThere = layers_key_exists();
    struct Row {
        const char* label;
        bool keyPresent, valuePresent;
    };
    const Row rows[] = {
        {"value present", true, true}, {"value absent", true, false}, {"key absent", false, false}};
    for (const Row& row : rows) {
        // The "key absent" row would need the key gone. It runs only under Wine and only if the
        // key was not there to begin with, so a user's settings are never removed to arrange it.
        if (!row.keyPresent && (keyWasThere || !under_wine())) {
            std::printf("    %s: not arranged outside a private Wine prefix\n", row.label);
            continue;
        }
        if (row.keyPresent) set_layers_value(other);
        if (row.valuePresent) set_layers_value(widen(client));
        r.check(layers_value_exists(widen(client)) == row.valuePresent, "value set up", __LINE__, row.label);
        platform::clear_compat_layer(client);
        r.check(!layers_value_exists(widen(client)), "value gone", __LINE__, row.label);
        r.check(layers_value_exists(other) == row.keyPresent, "other values kept", __LINE__, row.label);
        // clear_compat_layer must not create the key while looking for its value, nor drop the key
        // after deleting the value.
        r.check(layers_key_exists() == row.keyPresent, "key neither made nor removed", __LINE__, row.label);
        delete_layers_value(other);
        // Done after each row and not once at the end: "key absent" depends on the rows before it
        // having removed the key they made.
        if (!keyWasThere) RegDeleteKeyW(HKEY_CURRENT_USER, LAYERS);
    }
}

void log_and_folder_views(Run& r, const Fixture& f) {
    // Copies named notepad.exe and explorer.exe in our current directory come before the system's
    // in the search order of CreateProcessW, so they record what the real ones would be given.
    write_file(f.client / "patch.log", "log\r\n");
    check_not_waited(
        r, f, "notepad", [&] { return platform::open_log_file("patch.log", f.clientUtf8()); },
        "notepad.exe \".\\patch.log\"");
    check_not_waited(
        r, f, "explorer", [&] { return platform::open_folder(f.clientUtf8()); }, "explorer.exe \".\"");
}

void modern_windows_under_wine(Run& r, const Fixture& f) {
    if (!under_wine()) {
        std::printf("    not under Wine: the reported version cannot be switched here\n");
        return;
    }
    // Wine reads the version it reports from this key when a program starts.
    const wchar_t* const appKey = L"Software\\Wine\\AppDefaults\\modern-probe.exe";
    struct Row {
        const wchar_t* version;
        const char* label;
        const char* expected;
    };
    const Row rows[] = {{L"win10", "win10", "1"}, {L"win81", "win81", "0"}, {L"win7", "win7", "0"}};
    for (const Row& row : rows) {
        HKEY key;
        // The key is named after the probe's file name, so the chosen version applies to that
        // program alone and not to this one.
        RegCreateKeyExW(HKEY_CURRENT_USER, appKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        // Again a size in bytes with the terminating zero: "win10" is 6 characters of 2 bytes, so
        // 12.
        RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(row.version),
                       static_cast<DWORD>((wcslen(row.version) + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        // Removes the previous answer. If the probe then fails to start, read_file gives an empty
        // string, which matches neither "1" nor "0".
        remove_markers(f);
        CHECK(r, platform::run_and_wait("modern-probe.exe", f.clientUtf8()));
        r.check(read_file(f.client / "modern.result") == row.expected, "is_modern_windows", __LINE__,
                row.label);
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, appKey);
}

// Returns a copy, cut by the resource's own size because the data need not end in a zero. A
// missing resource gives an empty string, so the searches in it fail as ordinary checks.
std::string resource_text(HMODULE module, const wchar_t* name, const wchar_t* type) {
    HRSRC res = FindResourceW(module, name, type);
    HGLOBAL data = res ? LoadResource(module, res) : nullptr;
    if (!data) return std::string();
    return std::string(static_cast<const char*>(LockResource(data)), SizeofResource(module, res));
}

void launcher_resources(Run& r, const Fixture&) {
    const fs::path probe = u8(platform::executable_path()).parent_path() / "resource_probe.exe";
    // A missing probe is passed over only on real Windows. Under Wine the case goes on and fails
    // at the module check.
    if (!fs::exists(probe) && !under_wine()) {
        std::printf("    resource_probe.exe is not beside this program: resources not checked\n");
        return;
    }
    // Loaded as data, so none of the probe's code runs and only its resources can be reached.
    HMODULE module =
        LoadLibraryExW(probe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    CHECK(r, module != nullptr);
    if (!module) return;
    CHECK(r, FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14)) != nullptr);  // RT_GROUP_ICON
    // Type 24 is RT_MANIFEST, and 1 is the id under which Windows looks for a program's own
    // manifest.
    const std::string manifest = resource_text(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    CHECK(r, manifest.find("level=\"asInvoker\"") != std::string::npos);
    CHECK(r, manifest.find("Microsoft.Windows.Common-Controls") != std::string::npos);
    CHECK(r, manifest.find(
                 "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<") !=
                 std::string::npos);
    FreeLibrary(module);

    DWORD ignored = 0;
    // A file without version information gives size 0 and an empty vector, which ends the case
    // below after the failed check.
    std::vector<char> info(GetFileVersionInfoSizeW(probe.c_str(), &ignored));
    CHECK(r, !info.empty() &&
                 GetFileVersionInfoW(probe.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    if (info.empty()) return;
    // VerQueryValueW sets pointers into `info`, here and for the text below, so they hold only as
    // long as that vector and are not freed.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    CHECK(r, VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed);
    // The high word is the major and the low word the minor version: 1 and 30. The same version
    // must stand as "1.30" in the text block, so the two change together.
    if (fixed) CHECK(r, fixed->dwFileVersionMS == ((1u << 16) | 30u));
    wchar_t* text = nullptr;
    // The block's name is made of the language 0409, US English, and the code page 04B0, which is
    // 1200, Unicode.
    CHECK(r, VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                            reinterpret_cast<void**>(&text), &len) &&
                 text && narrow(text) == "1.30");
}
#endif

// ---- the command word: letters outside the ANSI code page arrive whole ----

// Writes the arguments the layer reads, one per line.
int role_argument_probe(int argc, char** argv) {
    std::string out;
    // The expected texts hold no program name, so the layer has to leave it out of the list. One
    // line per argument also shows whether an argument with spaces arrived in one piece.
    for (const std::string& a : platform::command_line_arguments(argc, argv)) out += a + "\n";
    write_file("arguments.result", out);
    return 0;
}

// Starts `program` with `args` (UTF-8, no quotes inside) and waits for its end.
bool run_with_arguments(const fs::path& program, const std::vector<std::string>& args) {
#ifdef _WIN32
    // The quotes keep the client folder's space from splitting the program's path, as no separate
    // application name is given below.
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    for (const std::string& a : args) commandLine += L" \"" + widen(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence a pointer to the string's own buffer
    // and not to a constant.
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    // On a timeout the result is false. The handles are closed either way, which does not end the
    // program.
    const bool ended = WaitForSingleObject(pi.hProcess, GIVE_UP_MS) == WAIT_OBJECT_0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ended;
#else
    const std::string path = program.string();
    // argv holds bare pointers into `path` and `args`, so both have to stay unchanged until the
    // spawn. The casts only suit the signature; posix_spawn does not alter the strings.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // The exit status is not examined; the case judges by arguments.result.
    return waitpid(pid, &status, 0) == pid;
#endif
}

void command_line_arguments(Run& r, const Fixture& f) {
    // Made here and not in run_cases, because no other case needs this copy.
    copy_self_as(u8(platform::executable_path()), f.client, "arg-probe");
    // Polish, Cyrillic and Chinese letters: no single ANSI code page holds them all.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"riparazi\xC3\xB3ne\xC5\xBC\xD1\x91\xE6\xBC\xA2", "clean"},
        {"Drov\xC3\xA0n \xC5\xBC \xD1\x91"},  // one argument with spaces
    };
    for (const std::vector<std::string>& args : rows) {
        std::string expected;
        for (const std::string& a : args) expected += a + "\n";
        // Without this, a probe that wrote nothing would be judged by the previous row's file.
        fs::remove(f.client / "arguments.result");
        CHECK(r, run_with_arguments(f.client / "arg-probe.exe", args));
        CHECK_EQ(r, read_file(f.client / "arguments.result"), expected);
    }
}

void free_space_of_the_volume(Run& r, const Fixture& f) {
    const long long free = platform::free_space(f.clientUtf8());
    const long long relative = platform::free_space(".");
    std::error_code ec;
    // If space() fails it sets the figure to the largest unsigned value, which becomes -1 here;
    // the check below therefore looks at ec first.
    const long long expected = static_cast<long long>(fs::space(f.client, ec).available);
    CHECK(r, free > 0);
    CHECK(r, relative > 0);
    // Others write to this volume meanwhile: the same figure give or take 256 MiB.
    const long long slack = 256LL << 20;
    r.check(!ec && free > expected - slack && free < expected + slack, "free space as the system says",
            __LINE__, std::to_string(free) + " against " + std::to_string(expected));
    // Failure is -1 and not 0, since 0 is a real answer for a full volume.
    CHECK(r, platform::free_space(utf8(f.client / "no such folder")) == -1);
}

void replace_blockers(Run& r, const Fixture& f) {
    write_file(f.client / "plain.bin", "keep");
    // An empty result means that nothing stands in the way. That also goes for a file that does
    // not exist, and even for one whose folder is missing.
    CHECK_EQ(r, platform::replace_blocker(utf8(f.client / "plain.bin")), std::string());
    CHECK_EQ(r, read_file(f.client / "plain.bin"), std::string("keep"));  // never truncated
    CHECK_EQ(r, platform::replace_blocker("missing.bin"), std::string());
    CHECK_EQ(r, platform::replace_blocker(utf8(f.client / "no such folder" / "x.bin")), std::string());
    fs::create_directory(f.client / "folder.bin");
    r.check(!platform::replace_blocker("folder.bin").empty(), "a folder cannot be replaced", __LINE__);
#ifdef _WIN32
    // As the game holds its files: open for reading, shared for reading only.
    HANDLE held = CreateFileW(L"held.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(r, held != INVALID_HANDLE_VALUE);
    // The open handle shares the file for reading only, so opening it for writing ends in a
    // sharing violation, which the text must name.
    const std::string blocked = platform::replace_blocker("held.bin");
    r.check(
        blocked.find("in use") != std::string::npos && blocked.find("sharing violation") != std::string::npos,
        "a held file is in use", __LINE__, blocked);
    CloseHandle(held);
    // The same file is free once the handle is closed, so the block came from the handle and not
    // from the file.
    CHECK_EQ(r, platform::replace_blocker("held.bin"), std::string());
#endif
}

void error_texts(Run& r, const Fixture&) {
#ifdef _WIN32
    // Windows has two codes for a full disk. Both must give one text, the same that ENOSPC gives
    // elsewhere.
    SetLastError(ERROR_DISK_FULL);
    CHECK_EQ(r, platform::last_error_text(), std::string("no space left on the device"));
    SetLastError(ERROR_HANDLE_DISK_FULL);
    CHECK_EQ(r, platform::last_error_text(), std::string("no space left on the device"));
    SetLastError(ERROR_ACCESS_DENIED);
#else
    errno = ENOSPC;
    CHECK_EQ(r, platform::last_error_text(), std::string("no space left on the device"));
    errno = EACCES;
#endif
    // Taken into a variable at once, since later calls may change the error code. The wording
    // differs by system and language, so only an empty or "unknown" text is refused.
    const std::string denied = platform::last_error_text();
    r.check(!denied.empty() && lower(denied).find("unknown") == std::string::npos, "a system text", __LINE__,
            denied);
}

#ifndef _WIN32
void posix_stand_ins(Run& r, const Fixture&) {
    CHECK(r, !platform::is_modern_windows());
    platform::clear_compat_layer("/opt/drovanclient.exe");  // nothing to reset, nothing to fail
}
#endif

int run_cases(const fs::path& self) {
    std::random_device rd;
    Fixture f;
    // The random number keeps runs apart, and the space in the name puts one more into every path
    // the cases use.
    f.base = fs::temp_directory_path() / ("platform check " + std::to_string(rd() % 1000000));
    f.client = f.base / u8(CLIENT_FOLDER);
    fs::create_directories(f.client);
    fs::current_path(f.client);
    for (const char* role :
         {"writer", "sleeper", "lock-holder", "folder-locker", "modern-probe", "notepad", "explorer"})
        copy_self_as(self, f.client, role);
#ifdef _WIN32
    write_file(f.client / "repair client.bat", "@echo off\r\nwriter.exe\r\necho done>bat.done\r\nexit 3\r\n");
#else
    // This file has neither a "#!" line nor execute permission, so it can run only by being handed
    // to a shell.
    write_file(f.client / "repair client.bat", "./writer.exe\necho done>bat.done\nexit 3\n");
#endif

    struct Case {
        const char* name;
        void (*fn)(Run&, const Fixture&);
    };
    // The cases run in this order in one shared folder, and files that a case leaves behind are
    // seen by those after it.
    const Case cases[] = {
        {"command_lines", command_lines},
        {"modern_version_rule", modern_version_rule},
        {"lock_new_and_existing_file", lock_new_and_existing_file},
        {"lock_unusable", lock_unusable},
        {"lock_waits_for_holder", lock_waits_for_holder},
        {"private_files", private_files},
        {"release_folders", release_folders},
        {"folder_lock_waits_for_holder", folder_lock_waits_for_holder},
        {"mapped_and_opened_files", mapped_and_opened_files},
        {"run_and_wait_programs", run_and_wait_programs},
        {"missing_programs", missing_programs},
        {"start_detached_does_not_wait", start_detached_does_not_wait},
        {"absolute_paths", absolute_paths},
        {"sockets_ready", sockets_ready},
        {"command_line_arguments", command_line_arguments},
        {"free_space_of_the_volume", free_space_of_the_volume},
        {"replace_blockers", replace_blockers},
        {"error_texts", error_texts},
#ifdef _WIN32
        {"compat_layer_reset", compat_layer_reset},
        {"log_and_folder_views", log_and_folder_views},
        {"modern_windows_under_wine", modern_windows_under_wine},
        {"launcher_resources", launcher_resources},
#else
        {"posix_stand_ins", posix_stand_ins},
#endif
    };
    int passed = 0, failed = 0;
    for (const Case& c : cases) {
        Run r;
        // The filesystem calls in the cases may throw. An exception fails its own case, and the
        // rest still run.
        try {
            c.fn(r, f);
        } catch (const std::exception& e) {
            r.check(false, "exception", __LINE__, e.what());
        }
        // run_and_wait_programs changes the current directory, and an exception could leave it
        // changed; the other cases use bare file names that count on the client folder.
        fs::current_path(f.client);
        std::printf("[%s] %s\n", r.failedChecks ? "FAIL" : " OK ", c.name);
        std::fflush(stdout);
        ++(r.failedChecks ? failed : passed);
    }
    // Windows does not remove a folder that is a process's current directory, so this program
    // steps out first.
    fs::current_path(fs::temp_directory_path());
    std::error_code ec;
    // A helper that is still ending may hold a file here; with an error code a failed clean-up
    // does not change the result.
    fs::remove_all(f.base, ec);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The role comes from the path of the running file and not from argv, because the layer passes
    // no arguments to the programs it starts.
    const fs::path self = u8(platform::executable_path());
    const std::string role = lower(self.stem().u8string());
    if (role == "arg-probe") return role_argument_probe(argc, argv);
    if (role == "writer") return role_writer();
    if (role == "lock-holder") return role_lock_holder();
    if (role == "folder-locker") return role_folder_locker();
    if (role == "modern-probe") return role_modern_probe();
    // These three share one role; the name is passed on so that each has its own marker files.
    if (role == "sleeper" || role == "notepad" || role == "explorer") return role_recorder(role);
    // Any other name runs the tests, so the test program itself must not be named after a role.
    return run_cases(self);
}
