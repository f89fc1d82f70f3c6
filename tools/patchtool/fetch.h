#pragma once
#include <functional>
#include <string>

// A plain HTTP(S) GET for `patchtool verify`: redirects followed (http and https only),
// certificates checked, error statuses are failures.
class Fetcher {
public:
    explicit Fetcher(std::string caFile = {});
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // Streams the body to `sink` (false from the sink stops the transfer).
    bool get(const std::string& url, const std::function<bool(const char*, std::size_t)>& sink,
             std::string* error);
    bool get_text(const std::string& url, std::string* body, std::string* error);
    // The last get failed before any answer: the host was not found or no connection was made.
    bool unreachable() const { return noConnection; }

private:
    void* handle;
    std::string caFile;
    bool noConnection = false;
};
