/*
 * Fetches one https URL per call through libcurl and streams the answer into the caller's
 * HttpBodySink. get builds a fresh easy handle, and libcurl then calls on_header for header lines
 * and on_body for pieces of body, both sharing one Transfer on get's stack. The sink is given the
 * head just before the first body bytes, or after the transfer when a successful answer had no
 * body. An error from the sink is parked in the Transfer, aborts the transfer and wins over
 * libcurl's own error.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <cstdlib>
#include <mutex>

#include "libkelvo_core/model/https_client.h"

namespace libkelvo_core::model {
namespace {

constexpr long kConnectTimeoutSecs = 30;
constexpr long kMaxRedirects = 10;
// Body bytes reach the sink in pieces of up to this size (libcurl's default is 16 KiB): the
// archive is written and hashed in large blocks.
constexpr long kReceiveBufferBytes = 256 * 1024;

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

struct Transfer {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  std::optional<std::string> content_range;
  bool head_sent = false;
  std::optional<kelvo::Error> sink_error;

  // Waits for body bytes because only then are the status and Content-Range those of the final
  // answer, not of a redirect. The flag is set before the sink is called, so on_head runs at most
  // once per transfer, even when it fails.
  bool deliver_head() {
    if (head_sent) return true;
    head_sent = true;
    HttpResponseHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    head.content_range = content_range;
    kelvo::Status status = sink->on_head(head);
    if (!status.ok()) {
      sink_error = std::move(status).error();
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every response (redirects included) starts with a status line; keep only the last one's.
  if (line.substr(0, 5) == "HTTP/") t->content_range.reset();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name;
    // Header names are case-insensitive and HTTP/2 sends them in lower case, so the comparison is
    // made in lower case.
    for (char c : line.substr(0, colon)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Trimming also drops the line's CRLF: "Content-Range: bytes 5-9/10\r\n" is stored as "bytes
    // 5-9/10".
    if (name == "content-range") t->content_range = trim(line.substr(colon + 1));
  }
  // Ignored lines are reported as consumed too, since libcurl aborts when the count differs.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  kelvo::Status status = t->sink->on_body(data, n);
  if (!status.ok()) {
    t->sink_error = std::move(status).error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

class CurlHttpsClient final : public HttpsClient {
 public:
  kelvo::Status get(const std::string& url, const std::optional<std::string>& range,
                    HttpBodySink& sink, const HttpLimits& limits) override {
    static std::once_flag init_once;
    // Concurrent first callers wait here until the global setup is done, which has to precede the
    // first easy handle.
    std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return kelvo::Error::msg("failed setting up the HTTPS client");
    Transfer t;
    t.curl = curl;
    t.sink = &sink;
    // Has to outlive the handle that points to it. Zeroed, so an empty text later means that
    // libcurl wrote none.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty variable counts as unset and leaves libcurl's default CA bundle in place.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    // libcurl's stall check is an average speed over the window.
    long stall_secs = std::max<long>(1, static_cast<long>(limits.stall.count()));
    // 60000 bytes over 60 s give 1000 bytes/s; 10 bytes over 60 s round down to 0 and are raised
    // to 1, because a limit of 0 also disables the check.
    long stall_rate = std::max<long>(1, static_cast<long>(limits.stall_bytes / static_cast<uint64_t>(stall_secs)));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_rate);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_secs);
    if (limits.overall) {
      // libcurl reads 0 as no limit, so a shorter limit becomes one second.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, std::max<long>(1, static_cast<long>(limits.overall->count())));
    }
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    struct curl_slist* headers = nullptr;
    if (range) {
      // libcurl copies the string but not the list, so the list is freed only after the transfer.
      headers = curl_slist_append(headers, ("Range: " + *range).c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) t.deliver_head();  // an empty body never reached on_body
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Comes before the look at code: a transfer stopped by the sink ends there as a bare write
    // error, which would hide the reason.
    if (t.sink_error) return std::move(*t.sink_error);
    // libcurl words its three timeouts (connect, whole transfer, low speed) differently.
    std::string_view curl_text(error_buffer);
    // is_time_limit_error in download.cpp recognises this message and the stall message by their
    // first words, so the wording has to change in both places.
    if (code == CURLE_OPERATION_TIMEDOUT && limits.overall && curl_text.starts_with("Operation timed out")) {
      return kelvo::Error::msg("no complete answer within " + std::to_string(limits.overall->count()) + " s");
    }
    if (code == CURLE_OPERATION_TIMEDOUT && curl_text.starts_with("Operation too slow")) {
      return kelvo::Error::msg("the mirror stalled: fewer than " + std::to_string(limits.stall_bytes) +
                               " bytes arrived in " + std::to_string(stall_secs) + " s");
    }
    if (code != CURLE_OK) {
      std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      return kelvo::Error::msg(text);
    }
    return kelvo::ok_status();
  }
};

}  // namespace

std::unique_ptr<HttpsClient> make_curl_https_client() { return std::make_unique<CurlHttpsClient>(); }

}  // namespace libkelvo_core::model
