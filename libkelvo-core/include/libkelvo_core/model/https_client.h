// The store's one network client: blocking HTTPS GETs that stream the body to a sink.
// TLS verification is always on (the system CA bundle, or SSL_CERT_FILE when set); only
// https:// is allowed, for the first request and for every redirect; proxies come from the
// environment (http_proxy, https_proxy, no_proxy); 30 s to connect and at most 30 s without
// a received byte; bodies are passed through as sent (no transparent decoding).
#pragma once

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
  // GET `url`, with "Range: {range}" when given. Transport errors are returned as errors; a
  // sink error is returned unchanged. Callers tell a send failure from a read failure by
  // whether on_head was called.
  virtual kelvo::Status get(const std::string& url, const std::optional<std::string>& range,
                            HttpBodySink& sink) = 0;
};

// The libcurl client.
std::unique_ptr<HttpsClient> make_curl_https_client();

}  // namespace libkelvo_core::model
