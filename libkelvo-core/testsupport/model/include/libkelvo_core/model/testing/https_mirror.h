// Test support: a loopback HTTPS mirror (127.0.0.1 only). At start it makes a CA and a server
// certificate with OpenSSL and writes the CA to a PEM file for SSL_CERT_FILE. Each connection
// is served on its own thread, one request per connection. Answers come from routes (in memory or a
// file, with faults per route) and, for paths without a route, from an optional folder.
// Ranges "bytes=N-" are answered with 206 and the tail.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace libkelvo_core::model::testing {

struct HttpsRoute {
  int status = 200;
  std::string body;
  std::optional<std::filesystem::path> file;  // the body comes from this file instead
  bool honor_range = true;                    // "bytes=N-" gets 206 with the tail
  std::optional<std::string> content_range;   // replaces the Content-Range of a 206
  std::optional<size_t> cut_after;            // close after this many body bytes (full length announced)
  std::string extra;                          // bytes sent after the body (announced in the length)
  std::optional<size_t> corrupt_at;           // flip this byte of the body
  std::optional<std::string> location;        // a redirect target (status should be 3xx)
  std::optional<size_t> drip_bytes;           // send the body this many bytes at a time ...
  int drip_interval_ms = 0;                   // ... with this pause before each piece
};

struct HttpsRequest {
  std::string path;
  std::optional<std::string> range;
};

// What the server certificate claims. A client that checks the chain, the dates and the host
// name accepts only kValid.
enum class ServerCertificate {
  kValid,      // 127.0.0.1 and localhost, valid for 30 days, signed by the mirror's CA
  kExpired,    // as kValid, but its validity ended yesterday
  kWrongHost,  // names only mirror.invalid
};

struct HttpsMirrorOptions {
  uint16_t port = 0;  // 0: any free port
  ServerCertificate certificate = ServerCertificate::kValid;
  // Paths without a route are served from regular files below this folder (no "..", no
  // names starting with ".", no links).
  std::optional<std::filesystem::path> serve_dir;
  bool log_requests = false;  // one line per request on standard error
};

class HttpsMirror {
 public:
  // Writes mirror-ca.pem, mirror-server.pem and foreign-ca.pem into `work_dir`. Throws
  // std::runtime_error when the certificates or the socket cannot be set up.
  explicit HttpsMirror(const std::filesystem::path& work_dir, HttpsMirrorOptions options = {});
  ~HttpsMirror();
  HttpsMirror(const HttpsMirror&) = delete;
  HttpsMirror& operator=(const HttpsMirror&) = delete;

  // "https://127.0.0.1:{port}"
  std::string base_url() const;
  uint16_t port() const { return port_; }
  // The CA certificate (PEM) that signed the server certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A second CA that signed nothing this server presents.
  const std::filesystem::path& foreign_ca_file() const { return foreign_ca_file_; }

  void set_route(const std::string& path, HttpsRoute route);
  std::vector<HttpsRequest> requests() const;
  void clear_requests();

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serve();
  // Joins finished connections (all of them with `all`) and closes their sockets.
  void reap(bool all);
  void handle(int fd);
  std::optional<HttpsRoute> route_for(const std::string& path) const;

  HttpsMirrorOptions options_;
  std::filesystem::path ca_file_;
  std::filesystem::path foreign_ca_file_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, HttpsRoute> routes_;  // guarded by mu_
  std::vector<HttpsRequest> requests_;        // guarded by mu_
  std::thread thread_;
  std::vector<Connection> connections_;  // owned by the serving thread
};

}  // namespace libkelvo_core::model::testing
