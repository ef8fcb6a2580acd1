// The store's one network client: blocking HTTPS GETs that stream the body to a sink.
// TLS verification is always on (the system CA bundle, or SSL_CERT_FILE when set); only
// https:// is allowed, for the first request and for every redirect; proxies come from the
// environment (http_proxy, https_proxy, no_proxy); 30 s to connect, then the request's
// HttpLimits; bodies are passed through as sent (no transparent decoding).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/result.h"

namespace libkelvo_core::model {

struct HttpResponseHead {
  long status = 0;
  // The Content-Range header of the final response, trimmed.
  std::optional<std::string> content_range;
};

// Time limits of one request. A transfer that breaks one fails with a message naming it:
// "no answer within {n} s" (overall) or "stalled: fewer than {b} bytes in {n} s".
struct HttpLimits {
  std::optional<std::chrono::seconds> overall;  // the whole request, answer included
  std::chrono::seconds stall{30};               // window of the stall check
  uint64_t stall_bytes = 1;                     // fewer bytes than this in the window is a stall
};

// The manifest is small: the whole fetch has one minute, and a manifest dripped byte by byte
// never holds the install lock longer. The archive may take hours on a slow line, but not a
// minute without progress (under 1 KiB in 60 s).
inline constexpr HttpLimits kManifestLimits{std::chrono::seconds(60), std::chrono::seconds(30), 1};
inline constexpr HttpLimits kArchiveLimits{std::nullopt, std::chrono::seconds(60), 1024};

// Receives one response. on_head comes exactly once, before any body byte; an error from
// either call aborts the transfer and becomes the result of get().
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual kelvo::Status on_head(const HttpResponseHead& head) = 0;
  virtual kelvo::Status on_body(const char* data, size_t size) = 0;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // GET `url`, with "Range: {range}" when given, within `limits`. Transport errors are returned as errors; a
  // sink error is returned unchanged. Callers tell a send failure from a read failure by
  // whether on_head was called.
  virtual kelvo::Status get(const std::string& url, const std::optional<std::string>& range,
                            HttpBodySink& sink, const HttpLimits& limits) = 0;
};

// The libcurl client.
std::unique_ptr<HttpsClient> make_curl_https_client();

}  // namespace libkelvo_core::model
