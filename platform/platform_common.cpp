/*
 * Works on plain strings and numbers without any system call: it assembles command lines and
 * compares a version number.
 */
#include "platform/platform.h"

namespace platform {

bool is_modern_windows_version(unsigned major, unsigned build) {
    return major >= 10 && build >= 14393;
}

std::string log_viewer_command(const std::string& logFile) {
    return "notepad.exe \".\\" + logFile + "\"";
}

std::string folder_view_command() {
    return "explorer.exe \".\"";
}

}  // namespace platform
