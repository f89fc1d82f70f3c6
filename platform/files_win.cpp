#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/wide_text_win.h"

namespace platform {

namespace {

// The current user's SID, in `buffer` (a TOKEN_USER); null when the token cannot be read.
PSID current_user(std::vector<unsigned char>* buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    buffer->assign(n, 0);
    const bool ok = n > 0 && GetTokenInformation(token, TokenUser, buffer->data(), n, &n);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buffer->data())->User.Sid : nullptr;
}

}  // namespace

bool create_private_file(const std::string& path, const std::string& contents, std::string* error) {
    std::vector<unsigned char> user;
    const PSID sid = current_user(&user);
    if (!sid) {
        *error = "cannot create " + path + ": cannot tell the current user: " + last_error_text();
        return false;
    }
    // One entry, the user's, and protected: nothing is inherited from the folder, so neither
    // the folder's other users nor Administrators' inherited rights reach the key.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<unsigned char> aclBuffer(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, sid, FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        *error = "cannot create " + path + ": cannot make its access list: " + last_error_text();
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    const std::wstring wide = widen(path);
    // CREATE_NEW: an existing file is never replaced by accident; the access list is the file's
    // from its first moment, never a wider one changed afterwards.
    HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot create " + path + ": " + last_error_text();
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
        written == contents.size() && FlushFileBuffers(file);
    if (!CloseHandle(file) || !ok) {
        *error = "cannot write " + path;
        DeleteFileW(wide.c_str());
        return false;
    }
    return true;
}

bool only_owner_can_access(const std::string& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide = widen(path);
    if (GetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A missing list would grant everyone everything.
    bool only = dacl && owner && GetSecurityDescriptorControl(sd, &control, &revision) &&
                (control & SE_DACL_PROTECTED) && dacl->AceCount > 0;
    for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        only = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
               EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, owner);
    }
    LocalFree(sd);
    return only;
}

// NTFS has no one-step swap of two folders (a folder cannot be renamed over another that holds
// files); the caller moves them one after the other.
bool exchange_folders(const std::string&, const std::string&) {
    return false;
}

std::string create_unique_folder(const std::string& prefix, bool) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof letters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = prefix;
        for (int i = 0; i < 6; ++i) path += letters[pick(random)];
        // The new folder inherits the parent's permissions, as any folder made there would.
        if (CreateDirectoryW(widen(path).c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

FolderLock::FolderLock(const std::string& folder) {
    std::wstring full(MAX_PATH, L'\0');
    const std::wstring wide = widen(folder);
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    }
    if (n == 0) {
        why = last_error_text();
        return;
    }
    full.resize(n);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    CharUpperBuffW(&full[0], static_cast<DWORD>(full.size()));
    // A mutex name holds no backslash: the path's FNV-1a hash names it.
    std::uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : full) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Local\\patchtool-folder-%016llx", static_cast<unsigned long long>(hash));
    handle = CreateMutexW(nullptr, FALSE, name);
    if (!handle) {
        why = last_error_text();
        return;
    }
    DWORD got = WaitForSingleObject(handle, 0);
    if (got == WAIT_TIMEOUT) {
        hadToWait = true;
        got = WaitForSingleObject(handle, INFINITE);
    }
    // Abandoned: its holder ended without releasing it, and now this process holds it.
    isHeld = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    if (!isHeld) why = last_error_text();
}

FolderLock::~FolderLock() {
    if (!handle) return;
    if (isHeld) ReleaseMutex(handle);
    CloseHandle(handle);
}

bool MappedFile::open(const std::string& path, std::string* error) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + ": " + last_error_text();
        return false;
    }
    LARGE_INTEGER length{};
    bool ok = GetFileSizeEx(file, &length);
    size = ok ? static_cast<std::size_t>(length.QuadPart) : 0;
    if (ok && size > 0) {
        HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view = section ? MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) : nullptr;
        ok = view != nullptr;
        if (!ok) *error = "cannot map " + path + ": " + last_error_text();
        // The view keeps the section and the file open.
        if (section) CloseHandle(section);
        mapping = view;
        data = static_cast<const char*>(view);
    } else if (!ok) {
        *error = "cannot map " + path + ": " + last_error_text();
    }
    if (!ok) size = 0;
    CloseHandle(file);
    return ok;
}

MappedFile::~MappedFile() {
    if (mapping) UnmapViewOfFile(mapping);
}

std::FILE* open_file(const std::string& path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool stderr_is_terminal() {
    if (!_isatty(_fileno(stderr))) return false;
    // The line is redrawn with VT escapes, which a console takes only once switched on (Windows
    // 10 and later); where it refuses, no redrawing, as on a file.
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) &&
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace platform
