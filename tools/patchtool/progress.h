#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// What patchtool says while it works. On a terminal: one line that updates itself (bytes, files,
// rate, time left) while a stage runs, replaced by the stage's own line when it ends. Elsewhere
// (a log file, a pipe): only the stage lines. Quiet: only problems.

// "compressing  45% 123.4 of 300.0 MiB, 12 of 52 files, 25.3 MiB/s, 7 s left"
std::string progress_line(const std::string& stage, std::uint64_t bytes, std::uint64_t totalBytes,
                          std::size_t files, std::size_t totalFiles, double seconds);
std::string mib(std::uint64_t bytes);
std::string seconds_text(double seconds);  // "12.3 s"
// In the unit that keeps it readable: "512 bytes", "3.2 KiB", "12.5 MiB", "1.1 GiB".
std::string size_text(std::uint64_t bytes);

class Progress {
public:
    // `tool` prefixes every line ("patchtool", "verify").
    Progress(std::string tool, bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void start(const std::string& stage, std::uint64_t totalBytes, std::size_t totalFiles);
    // From any thread.
    void advance(std::uint64_t bytes) { bytes_ += bytes; }
    void file_done() { ++files_; }
    // Ends the stage with its line ("compressed 8 files (93.2 MiB) in 12.3 s"); the stage's
    // seconds so far are given to `line`'s caller through seconds().
    void finish(const std::string& line);
    double seconds() const;
    // An informational line (not when quiet), and a problem (always); both go above the
    // updating line.
    void say(const std::string& line);
    void problem(const std::string& line);

private:
    void draw_locked();
    void clear_locked();
    void print_locked(const std::string& line);

    const std::string tool;
    const bool quiet;
    const bool terminal;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread ticker;
    bool running = false;
    bool stopping = false;
    bool drawn = false;
    std::string stage;
    std::uint64_t totalBytes = 0;
    std::size_t totalFiles = 0;
    std::chrono::steady_clock::time_point started;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> files_{0};
};
