/*
 * Performs blocking GET requests over one libcurl handle that lives as long as its Fetcher. get
 * sets the handle up afresh each time, and write_body passes the body on to the caller's sink
 * piece by piece; get_text is get with a sink that appends to a string. Pieces can reach the sink
 * before a transfer fails, so a body counts as complete only once get has returned true.
 */
#include "fetch.h"

#include <curl/curl.h>

namespace {

using Sink = std::function<bool(const char*, std::size_t)>;

// libcurl takes a count other than the one it offered as a write error, so returning 0 ends the
// transfer.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    const Sink& sink = *static_cast<const Sink*>(user);
    return sink(data, size * count) ? size * count : 0;
}

}  // namespace

Fetcher::Fetcher(std::string ca) : handle(curl_easy_init()), caFile(std::move(ca)) {}

Fetcher::~Fetcher() {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

bool Fetcher::get(const std::string& url, const Sink& sink, std::string* error) {
    CURL* curl = static_cast<CURL*>(handle);
    if (!curl) {
        *error = "libcurl initialisation failed";
        return false;
    }
    // Clears the options of the previous request but keeps open connections for reuse.
    curl_easy_reset(curl);
    noConnection = false;
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl);
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    // A timeout counts only while no connect time is recorded; a server that connected and then
    // stalled was reachable.
    noConnection = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                   rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && connected == 0);
    if (rc != CURLE_OK) {
        *error = url + ": " + (message[0] ? message : curl_easy_strerror(rc));
        return false;
    }
    return true;
}

bool Fetcher::get_text(const std::string& url, std::string* body, std::string* error) {
    body->clear();
    return get(
        url,
        [body](const char* data, std::size_t n) {
            body->append(data, n);
            return true;
        },
        error);
}
