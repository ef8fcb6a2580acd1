// Test support: an in-memory mirror behind the HttpsClient interface, with faults per route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libkelvo_core/model/https_client.h"

namespace model_test {

struct Route {
  long status = 200;
  std::string body;
  bool honor_range = true;                    // answer "bytes=N-" with 206 and the tail
  std::optional<std::string> content_range;   // overrides the Content-Range of a 206
  std::optional<size_t> cut_after;            // transport error after this many body bytes
  std::string extra;                          // bytes sent after the body
  bool refuse_connection = false;             // transport error before any answer
};

struct Request {
  std::string url;
  std::optional<std::string> range;
};

class FakeMirror final : public libkelvo_core::model::HttpsClient {
 public:
  std::map<std::string, Route> routes;
  std::vector<Request> requests;

  kelvo::Status get(const std::string& url, const std::optional<std::string>& range,
                    libkelvo_core::model::HttpBodySink& sink,
                    const libkelvo_core::model::HttpLimits&) override {
    requests.push_back({url, range});
    auto it = routes.find(url);
    if (it == routes.end()) {
      Route missing;
      missing.status = 404;
      return answer(missing, range, sink);
    }
    return answer(it->second, range, sink);
  }

 private:
  static kelvo::Status answer(const Route& route, const std::optional<std::string>& range,
                              libkelvo_core::model::HttpBodySink& sink) {
    if (route.refuse_connection) return kelvo::Error::msg("Connection refused");
    libkelvo_core::model::HttpResponseHead head{route.status, std::nullopt};
    std::string body = route.body;
    if (range && route.honor_range && route.status == 200) {
      size_t from = std::stoull(range->substr(6));
      head.status = 206;
      head.content_range = route.content_range.value_or(
          "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
          std::to_string(body.size()));
      body = from < body.size() ? body.substr(from) : "";
    }
    body += route.extra;
    KELVO_TRY(sink.on_head(head));
    size_t limit = route.cut_after.value_or(body.size());
    // Deliver in small pieces, as a network would.
    for (size_t at = 0; at < std::min(limit, body.size()); at += 7) {
      size_t n = std::min<size_t>(7, std::min(limit, body.size()) - at);
      KELVO_TRY(sink.on_body(body.data() + at, n));
    }
    if (route.cut_after) return kelvo::Error::msg("Connection reset by peer");
    return kelvo::ok_status();
  }
};

}  // namespace model_test
