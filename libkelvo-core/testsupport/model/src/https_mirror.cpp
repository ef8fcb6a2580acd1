/*
 * Runs a small HTTPS server inside the test process. The constructor makes the certificates, binds
 * the listening socket and starts serve() on its own thread; serve() hands each accepted
 * connection to a further thread running handle(), which does the TLS handshake, reads one
 * request, picks a body and sends one answer with the route's faults applied. Routes and the
 * request log are shared with the test's threads under mu_, while connections_ is touched only by
 * the serving thread. The options and the TLS context are set before that thread starts and are
 * only read afterwards. Shutting down relies on order: flag, listener, join, and the context last.
 */
#include "libkelvo_core/model/testing/https_mirror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace libkelvo_core::model::testing {
namespace {

// Checked before each read, so a request can pass the limit by up to one read buffer. The limit
// ends the reading of a header that never reaches its blank line.
constexpr size_t kMaxRequestBytes = 16384;
// Upper bound for one SSL_write, whose length is an int, and the size of the buffer that handle()
// fills from the body.
constexpr size_t kSendBlock = 256 * 1024;
// A client that stops reading or writing for this long is dropped, so one stuck client cannot
// hold the (one-at-a-time) server forever.
constexpr int kSocketTimeoutSecs = 30;
constexpr long kDay = 86400;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test mirror: " + what);
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation failed");
  return key;
}

// Adds one extension from OpenSSL's text form. The context names both certificates because some
// values are derived: "hash" from the subject's public key, "keyid" from the issuer's key
// identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// An aggregate that callers fill by position (name, ca, serial), so the order of the first three
// fields matters. The validity bounds are offsets in seconds from now; a start one hour back
// tolerates a client clock that runs slightly behind.
struct CertSpec {
  const char* common_name;
  bool ca = false;
  long serial = 1;
  long not_before = -3600;  // seconds from now
  long not_after = kDay * 30;
  const char* subject_alt_names = "IP:127.0.0.1,DNS:localhost";
};

// Returns a signed certificate that the caller owns. A null issuer makes it self-signed: it then
// names itself as issuer and is signed with its own key.
X509* make_cert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after);
  // Has to come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (spec.ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_subject_alt_name, spec.subject_alt_names);
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // Copies the issuer's subject key identifier, so the issuer must already carry one, as
    // certificates made with `ca` set do.
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature size, or 0 on failure.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("signing failed");
  return cert;
}

CertSpec server_spec(ServerCertificate kind) {
  CertSpec spec{"127.0.0.1"};
  // The serial differs from those of the two CAs (1 and 3).
  spec.serial = 2;
  // Valid from 30 days ago until one day ago, so the dates are the only thing wrong with it.
  if (kind == ServerCertificate::kExpired) {
    spec.not_before = -kDay * 30;
    spec.not_after = -kDay;
  } else if (kind == ServerCertificate::kWrongHost) {
    spec.common_name = "mirror.invalid";
    spec.subject_alt_names = "DNS:mirror.invalid";
  }
  return spec;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) fail("cannot write " + path.string());
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose writes out buffered data, so its failure is a write failure too. It stands first in the
  // condition so that the file is closed even when PEM_write_X509 failed.
  if (std::fclose(f) != 0 || !ok) fail("cannot write " + path.string());
}

// Blocking calls still return early when a signal arrives (the process hosting the mirror
// collects its child processes); OpenSSL then asks to be called again. A socket timeout
// (EAGAIN) is not retried.
bool should_retry(SSL* ssl, int rc) {
  // errno is saved first because later library calls may change it.
  int saved = errno;
  int error = SSL_get_error(ssl, rc);
  return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_SYSCALL) &&
         saved == EINTR;
}

bool write_all(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    // After an interruption the loop comes back with the same pointer and length, which OpenSSL
    // requires when a write is repeated.
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, kSendBlock)));
    if (n <= 0 && should_retry(ssl, n)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The bytes of one answer: a string or an open file.
class BodySource {
 public:
  explicit BodySource(std::string text) : text_(std::move(text)), size_(text_.size()) {}
  // Takes ownership of the descriptor. The size is fixed here and goes into Content-Length; a file
  // that shrinks later makes read() fail. If fstat fails, the body counts as empty.
  explicit BodySource(int fd) : fd_(fd) {
    struct stat st;
    size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~BodySource() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  uint64_t size() const { return size_; }

  // Callers must keep offset + n within size(): the string branch copies fewer bytes without
  // reporting it, and throws if the offset lies past the end. In the file branch, reaching the end
  // of the file early returns false.
  bool read(uint64_t offset, char* out, size_t n) const {
    if (fd_ < 0) {
      text_.copy(out, n, offset);
      return true;
    }
    while (n > 0) {
      ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  std::string text_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Opens `rel` below `root` for reading when every component is a plain name (no "..", no
// leading ".") and no component is a link; -1 otherwise.
int open_served_file(const std::filesystem::path& root, const std::string& rel) {
  // Walks the path one component at a time, because O_NOFOLLOW guards only the last component of
  // the path it is given. For "/archives/a.tar.zst" it opens "archives" relative to the root, then
  // the file relative to that. Each directory descriptor is closed once the next one is open, and
  // the caller owns the one returned.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  size_t start = 0;
  while (start < rel.size() && rel[start] == '/') ++start;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part comes from "/" alone, a doubled slash or a trailing one. The dot test covers
    // "." and ".." as well as hidden names.
    if (part.empty() || part[0] == '.') {
      ::close(dir);
      return -1;
    }
    bool last = end == std::string::npos;
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    int next = ::openat(dir, part.c_str(), flags);
    ::close(dir);
    if (next < 0) return -1;
    if (last) {
      struct stat st;
      // Opening a directory for reading succeeds too, so the type has to be checked on the open
      // descriptor.
      if (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(next);
        return -1;
      }
      return next;
    }
    dir = next;
    start = end + 1;
  }
}

}  // namespace

HttpsMirror::HttpsMirror(const std::filesystem::path& work_dir, HttpsMirrorOptions options)
    : options_(std::move(options)) {
  // Three key pairs: the CA, the server certificate it signs, and a self-signed CA unrelated to
  // both, for clients that are meant to reject this server.
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, CertSpec{"kelvo test CA", true, 1}, nullptr, nullptr);
  EVP_PKEY* server_key = make_key();
  X509* server = make_cert(server_key, server_spec(options_.certificate), ca, ca_key);
  EVP_PKEY* foreign_key = make_key();
  X509* foreign = make_cert(foreign_key, CertSpec{"unrelated CA", true, 3}, nullptr, nullptr);
  ca_file_ = work_dir / "mirror-ca.pem";
  foreign_ca_file_ = work_dir / "foreign-ca.pem";
  write_pem(ca_file_, ca);
  write_pem(work_dir / "mirror-server.pem", server);
  write_pem(foreign_ca_file_, foreign);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, server) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server_key) != 1) {
    fail("TLS context set-up failed");
  }
  ssl_ctx_ = ctx;
  // The TLS context holds its own references to the server certificate and key, so the local ones
  // can be released.
  X509_free(ca);
  X509_free(server);
  X509_free(foreign);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(foreign_key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    // errno is saved before close() can overwrite it. The socket and the context are released by
    // hand because the destructor does not run when a constructor throws.
    int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx);
    fail("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + std::strerror(err));
  }
  // With port 0 the kernel picks a free port at bind time, and this is how it becomes known.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() and handle() use the listening socket, the context and the options
  // without a lock.
  thread_ = std::thread([this] { serve(); });
}

HttpsMirror::~HttpsMirror() {
  // The flag is set before the shutdown, so serve() sees it when accept fails and leaves its loop.
  // The join comes before close(), or the thread could call accept on a descriptor number already
  // reused elsewhere. serve() joins the connection threads before it returns, so the context has
  // no users left when it is freed.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpsMirror::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsMirror::set_route(const std::string& path, HttpsRoute route) {
  // Routes may be changed while the server runs. A request already being answered keeps the copy
  // it got from route_for().
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(route);
}

std::vector<HttpsRequest> HttpsMirror::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpsMirror::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Returns a copy, so the lock is not held during a slow or dripping answer.
std::optional<HttpsRoute> HttpsMirror::route_for(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = routes_.find(path);
  if (it != routes_.end()) return it->second;
  return std::nullopt;
}

void HttpsMirror::serve() {
  // A client that goes away mid-answer (a killed download) must not raise SIGPIPE in the
  // process that hosts the mirror: blocked here (and in the connection threads, which inherit
  // the mask), the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept or a client that gave up while queued is no reason to stop; other
      // errors end the server loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) break;
      continue;
    }
    timeval timeout{kSocketTimeoutSecs, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Finished connections are collected at each new one, so threads and descriptors do not pile
    // up over a long test.
    reap(false);
    Connection c;
    c.fd = fd;
    // The flag lives on the heap and is shared with the thread, because the Connection itself
    // moves when the vector grows or erases.
    c.done = std::make_shared<std::atomic<bool>>(false);
    c.thread = std::thread([this, fd, done = c.done] {
      handle(fd);
      *done = true;
    });
    connections_.push_back(std::move(c));
  }
  // Stopping: cut the connections still open, then wait for their threads.
  for (Connection& c : connections_) {
    // The shutdown makes blocked socket calls in handle() return, so the joins in reap() need not
    // wait for the socket timeout.
    if (!*c.done) ::shutdown(c.fd, SHUT_RDWR);
  }
  reap(true);
}

// Must run on the serving thread, which owns connections_. With `all` set, join() waits for
// threads that are still working.
void HttpsMirror::reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || *it->done) {
      it->thread.join();
      ::close(it->fd);  // closed only here, so a shutdown above never hits a reused descriptor
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// Serves one connection from handshake to close. It never closes `fd`; that is left to reap()
// after the join.
void HttpsMirror::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  int accepted;
  while ((accepted = SSL_accept(ssl)) != 1 && should_retry(ssl, accepted)) {
  }
  if (accepted != 1) {  // a client that refused our certificate ends here
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the headers. A request body is not looked for.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 && should_retry(ssl, n)) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  if (request.find("\r\n\r\n") == std::string::npos) {  // no request came (a client that hung up)
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  HttpsRequest seen;
  // "GET /a/b HTTP/1.1" gives "/a/b", the text between the first two spaces. The method is not
  // checked. With fewer than two spaces the path stays empty.
  size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) seen.path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t at = 0;
  // Starts after the request line and visits each header line. Header names are case-insensitive,
  // so the first six characters are lowered before the comparison; "Range: bytes=100-" yields
  // "bytes=100-".
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    std::string line = request.substr(at, request.find("\r\n", at) - at);
    std::string lower;
    for (char c : line.substr(0, 6)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "range:") {
      std::string value = line.substr(6);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      seen.range = value;
    }
  }
  {
    // Logged before the answer is chosen, so requests() also shows those that end in a 404 or a
    // broken transfer.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(seen);
  }
  HttpsRoute route;
  std::unique_ptr<BodySource> source;
  // A route wins over the folder even when its file cannot be opened: that gives a 404 and no
  // second lookup. Routes match the path with its query string, while the folder lookup drops the
  // query.
  if (std::optional<HttpsRoute> found = route_for(seen.path)) {
    route = std::move(*found);
    if (route.file) {
      int file = ::open(route.file->c_str(), O_RDONLY | O_CLOEXEC);
      if (file >= 0) source = std::make_unique<BodySource>(file);
    } else {
      source = std::make_unique<BodySource>(route.body);
    }
  } else if (options_.serve_dir) {
    std::string rel = seen.path.substr(0, seen.path.find('?'));
    int file = open_served_file(*options_.serve_dir, rel);
    if (file >= 0) source = std::make_unique<BodySource>(file);
  }
  if (!source) {
    // Resets the route so that its faults, redirect and extra bytes do not apply to the 404.
    route = HttpsRoute{};
    route.status = 404;
    source = std::make_unique<BodySource>(std::string("not found"));
  }

  int status = route.status;
  uint64_t from = 0;
  std::string headers;
  if (seen.range && route.honor_range && status == 200 && seen.range->rfind("bytes=", 0) == 0) {
    // strtoull stops at the "-", so an end position is ignored and the whole tail is sent. For
    // 1000 bytes, "bytes=100-" gives from = 100, "bytes 100-999/1000" and a length of 900.
    from = std::strtoull(seen.range->c_str() + 6, nullptr, 10);
    // Nothing is left from this position: answer 416 with the full size. A route with its own
    // Content-Range still gets its 206, which is why `from` is clamped below; otherwise the tail
    // length would wrap around.
    if (from >= source->size() && !route.content_range) {
      status = 416;
      headers += "Content-Range: bytes */" + std::to_string(source->size()) + "\r\n";
      source = std::make_unique<BodySource>(std::string());
      from = 0;
    } else {
      status = 206;
      headers += "Content-Range: " +
                 route.content_range.value_or("bytes " + std::to_string(from) + "-" +
                                              std::to_string(source->size() - 1) + "/" +
                                              std::to_string(source->size())) +
                 "\r\n";
      from = std::min<uint64_t>(from, source->size());
    }
  }
  if (route.location) headers += "Location: " + *route.location + "\r\n";
  uint64_t tail = source->size() - from;
  uint64_t length = tail + route.extra.size();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                     "Content-Length: " + std::to_string(length) + "\r\n" +
                     "Connection: close\r\n" + headers + "\r\n";
  // Content-Length always announces the full length, while `limit` is what is really sent. With
  // 900 bytes to send and cut_after 100, the client is promised 900 and receives 100.
  uint64_t limit = std::min<uint64_t>(length, route.cut_after.value_or(length));
  uint64_t sent = 0;
  bool ok = write_all(ssl, head.data(), head.size());
  std::vector<char> block(kSendBlock);
  while (ok && sent < limit && !stopping_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kSendBlock, limit - sent));
    if (route.drip_bytes) {
      // A piece size of 0 is raised to 1, since otherwise the loop would never advance.
      n = std::min(n, std::max<size_t>(1, *route.drip_bytes));
      std::this_thread::sleep_for(std::chrono::milliseconds(route.drip_interval_ms));
    }
    // `sent` counts through the tail first and then the extra bytes. A block is trimmed at the
    // border, so it comes from only one of the two.
    if (sent < tail) {
      n = static_cast<size_t>(std::min<uint64_t>(n, tail - sent));
      if (!source->read(from + sent, block.data(), n)) break;
      // corrupt_at is an offset into the whole body, not into this answer. With from = 100 and
      // nothing sent yet, 150 flips the lowest bit of block[50]; a range that starts after 150
      // arrives unchanged.
      if (route.corrupt_at && *route.corrupt_at >= from + sent && *route.corrupt_at < from + sent + n) {
        block[*route.corrupt_at - from - sent] ^= 0x01;
      }
    } else {
      n = static_cast<size_t>(std::min<uint64_t>(n, route.extra.size() - (sent - tail)));
      route.extra.copy(block.data(), n, sent - tail);
    }
    ok = write_all(ssl, block.data(), n);
    if (ok) sent += n;
  }
  if (options_.log_requests) {
    std::fprintf(stderr, "GET %s%s%s -> %d, %llu of %llu bytes sent\n", seen.path.c_str(),
                 seen.range ? " range " : "", seen.range ? seen.range->c_str() : "", status,
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(length));
  }
  // `ok` stays true after a stop at cut_after, so the client then sees an orderly TLS close that
  // comes too early, not a reset.
  if (ok) {
    SSL_shutdown(ssl);
    // Closing with unread bytes from the client would send a reset, which can destroy the
    // answer before the client has read it: half-close and wait until the client closes.
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    // Starts at 1 only to enter the loop. It ends when the client closes (0) or on an error other
    // than an interruption, which includes the receive timeout, so a client that stays connected
    // without sending cannot hold this thread for good.
    for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = ::read(fd, drain, sizeof drain);
  }
  ERR_clear_error();
  // SSL_set_fd leaves the descriptor with its owner, so freeing the SSL object does not close it
  // and reap() still can.
  SSL_free(ssl);
}

}  // namespace libkelvo_core::model::testing
