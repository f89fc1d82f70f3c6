/*
 * Shows the state of a long task on stderr, as lasting lines and as one status line that is
 * redrawn in place. start, finish, say and problem take the mutex and leave the output to the
 * _locked methods, which expect it to be held. On a terminal a ticker thread redraws the status
 * line while a stage runs, and a lasting line first wipes it so the two do not mix.
 */
#include "progress.h"

#include <cstdio>

#include "platform/files.h"

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Stops at the last of the four units. 1,572,864 bytes are 1536 KiB, divided once more to "1.5
    // MiB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// With 50 of 200 MiB done after 10 s, the line shows 25%, 5.0 MiB/s and 30 s left.
std::string progress_line(const std::string& stage, std::uint64_t bytes, std::uint64_t totalBytes,
                          std::size_t files, std::size_t totalFiles, double seconds) {
    char text[256];
    const double m = 1024.0 * 1024.0;
    std::string line = stage;
    // A stage without totals (the deltas) shows only that it is still at work.
    if (totalBytes == 0 && totalFiles == 0) {
        std::snprintf(text, sizeof text, ", %.0f s", seconds);
        return line + text;
    }
    if (totalBytes > 0)
        std::snprintf(text, sizeof text, " %3d%% %.1f of %.1f MiB",
                      static_cast<int>(bytes * 100 / totalBytes), static_cast<double>(bytes) / m,
                      static_cast<double>(totalBytes) / m);
    else
        std::snprintf(text, sizeof text, " %.1f MiB", static_cast<double>(bytes) / m);
    line += text;
    std::snprintf(text, sizeof text, ", %zu of %zu files", files, totalFiles);
    line += text;
    // A rate needs a second or so of work behind it to mean anything.
    if (seconds >= 1 && bytes > 0) {
        const double rate = static_cast<double>(bytes) / seconds;
        std::snprintf(text, sizeof text, ", %.1f MiB/s", rate / m);
        line += text;
        // The sizes are unsigned: without this test, more bytes done than announced would wrap to
        // a huge remainder.
        if (totalBytes > bytes) {
            std::snprintf(text, sizeof text, ", %.0f s left", static_cast<double>(totalBytes - bytes) / rate);
            line += text;
        }
    }
    return line;
}

Progress::Progress(std::string tool, bool quiet)
    : tool(std::move(tool)), quiet(quiet), terminal(platform::stderr_is_terminal()) {
    if (terminal && !quiet)
        ticker = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!stopping) {
                if (running) draw_locked();
                // Waiting releases the mutex, so other threads can print between redraws, and the
                // destructor can end the wait early.
                wake.wait_for(lock, std::chrono::milliseconds(250));
            }
        });
}

Progress::~Progress() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so the ticker cannot miss it between its test and its wait. The lock
        // must be released before the join, because the ticker needs it to leave its wait.
        stopping = true;
        clear_locked();
    }
    wake.notify_all();
    if (ticker.joinable()) ticker.join();
}

void Progress::start(const std::string& name, std::uint64_t bytes, std::size_t files) {
    std::lock_guard<std::mutex> lock(mutex);
    stage = name;
    totalBytes = bytes;
    totalFiles = files;
    bytes_ = 0;
    files_ = 0;
    started = std::chrono::steady_clock::now();
    running = true;
}

double Progress::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void Progress::finish(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared before printing, so that print_locked does not draw the status line again below the
    // closing one.
    running = false;
    if (!quiet) print_locked(line);
}

void Progress::say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!quiet) print_locked(line);
}

// Printed even when quiet, unlike say and finish.
void Progress::problem(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    print_locked(line);
}

void Progress::print_locked(const std::string& line) {
    clear_locked();
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), line.c_str());
    if (running && terminal && !quiet) draw_locked();
}

void Progress::draw_locked() {
    const std::string line =
        progress_line(stage, bytes_.load(), totalBytes, files_.load(), totalFiles, seconds());
    // \r goes back to the first column and \033[K erases to the end of the line, so a shorter text
    // leaves no remains of a longer one.
    std::fprintf(stderr, "\r\033[K%s: %s", tool.c_str(), line.c_str());
    std::fflush(stderr);
    drawn = true;
}

void Progress::clear_locked() {
    // Without a drawn status line no control characters are written, which keeps them out of
    // redirected output.
    if (!drawn) return;
    std::fputs("\r\033[K", stderr);
    drawn = false;
}
