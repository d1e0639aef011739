// A small HTTPS/1.1 server on 127.0.0.1 for tests that play an outside service: it makes its
// own CA and server certificate, records each request and lets a test script the answer byte by byte.
// By default each connection carries one request and its answer says "Connection: close"; a server
// placed with `keep_alive` serves further requests on a connection, as a real service does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zorvik::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::string> header_names;       // lower-cased, in the order they came
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

namespace tls_detail {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS set-up failed: ") + what);
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
                      const std::string& alt_names = "IP:127.0.0.1") {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace tls_detail

// One accepted connection, handed to the test's script after the request has been read.
class ServerExchange {
 public:
  ServerExchange(SSL* ssl, int fd, RecordedRequest request, bool keep_alive = false)
      : ssl_(ssl), fd_(fd), request_(std::move(request)), keep_alive_(keep_alive) {}

  const RecordedRequest& request() const { return request_; }

  // On a keep-alive server: the connection is closed after this answer although the answer did
  // not say so, as a service does when its idle limit ends a connection.
  void close_after() { close_after_ = true; }
  bool keeps_connection() const { return keep_alive_ && !close_after_; }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool send_head(int status, std::string_view content_type, bool chunked,
                 const std::vector<std::string>& extra_headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    for (const auto& h : extra_headers) head += h + "\r\n";
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    return send_raw(head);
  }

  // One chunk of a chunked body.
  bool send_chunk(std::string_view data) {
    if (data.empty()) return true;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send_raw(std::string(size) + std::string(data) + "\r\n");
  }

  bool end_chunks() { return send_raw("0\r\n\r\n"); }

  // A complete answer with a Content-Length.
  bool send_whole(int status, std::string_view content_type, std::string_view body,
                  const std::vector<std::string>& extra_headers = {}) {
    std::vector<std::string> headers = extra_headers;
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    return send_head(status, content_type, false, headers) && send_raw(body);
  }

  // Whether the client closed the connection within the time given.
  bool wait_peer_closed(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      if (SSL_pending(ssl_) == 0) {
        pollfd pfd{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (ready <= 0) continue;
      }
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return true;
    }
    return false;
  }

  // Holds the connection open and silent for a while.
  void stall(std::chrono::milliseconds duration) { wait_peer_closed(duration); }

  // Up to `size` bytes the client sent, waiting at most `within`: the count, 0 when the client
  // closed or the connection failed, -1 when nothing came in time.
  int read_some(char* buffer, std::size_t size, std::chrono::milliseconds within) {
    if (SSL_pending(ssl_) == 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(within.count())) <= 0) return -1;
    }
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    return n > 0 ? n : 0;
  }

  // Ends the connection without TLS's closing alert: with `reset`, as a TCP reset.
  void abort_connection(bool reset) {
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      ::shutdown(fd_, SHUT_RDWR);
    }
    aborted_ = true;
  }
  bool aborted() const { return aborted_; }

 private:
  SSL* ssl_;
  int fd_;
  RecordedRequest request_;
  bool keep_alive_ = false;
  bool close_after_ = false;
  bool aborted_ = false;
};

// Where the server listens (0: a free port) and the host names its certificate names besides
// 127.0.0.1.
struct TlsServerPlace {
  std::uint16_t port = 0;
  std::vector<std::string> dns_names;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  // Each connection served on a thread of its own, for a client (a browser) that keeps several
  // open at once, some of them idle.
  bool concurrent = false;
  // Connections stay open for further requests (each on a thread of its own) until the client
  // closes them, a script calls close_after(), or the server ends.
  bool keep_alive = false;
};

class LoopbackTlsServer {
 public:
  using Script = std::function<void(ServerExchange&)>;

  explicit LoopbackTlsServer(Script script, const TlsServerPlace& place = {})
      : script_(std::move(script)), concurrent_(place.concurrent || place.keep_alive), keep_alive_(place.keep_alive) {
    using namespace tls_detail;
    ::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test process
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    require(ca_key && leaf_key, "EVP_EC_gen");
    // Each server's CA has a name of its own, so that a trust file may hold the CAs of several.
    static std::atomic<int> servers{0};
    const std::string ca_name = "zorvik test CA " + std::to_string(++servers);
    Cert ca = make_cert(ca_name.c_str(), ca_key.get(), nullptr, ca_key.get(), 1, true);
    std::string alt_names = "IP:127.0.0.1,IP:::1";
    for (const auto& name : place.dns_names) alt_names += ",DNS:" + name;
    Cert leaf = make_cert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), 2, false, alt_names);
    ca_pem_ = cert_pem(ca.get());
    spki_sha256_ = spki_digest(leaf_key.get());

    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    require(ctx_ != nullptr, "SSL_CTX_new");
    require(SSL_CTX_use_certificate(ctx_.get(), leaf.get()) == 1, "use_certificate");
    require(SSL_CTX_use_PrivateKey(ctx_.get(), leaf_key.get()) == 1, "use_PrivateKey");

    listen_fd_ = ::socket(place.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listen_fd_ >= 0, "socket");
    if (place.ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(place.port);
      require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(place.port);
      require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    require(::listen(listen_fd_, 16) == 0, "listen");
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackTlsServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.thread.join();
    ::close(listen_fd_);
  }

  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // Base64 of the SHA-256 of the server key's SubjectPublicKeyInfo, as a browser pins keys.
  const std::string& spki_sha256() const { return spki_sha256_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }
  // The processor time the server's threads spent on handshakes, reading requests and answering
  // (waits for a client's next request left out): the service's own share of a benchmark.
  std::chrono::nanoseconds cpu_time() const { return std::chrono::nanoseconds(cpu_ns_.load()); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      if (concurrent_) {
        // Threads of connections that have ended are joined as new ones come.
        std::erase_if(workers_, [](Worker& worker) {
          if (!*worker.done) return false;
          worker.thread.join();
          return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([this, fd, done] {
                                    handle(fd);
                                    ::close(fd);
                                    *done = true;
                                  }),
                                  done});
        continue;
      }
      handle(fd);
      ::close(fd);
    }
  }

  static std::string spki_digest(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    tls_detail::require(length > 0, "i2d_PUBKEY");
    unsigned char digest[32];
    unsigned int digest_length = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    unsigned char encoded[64] = {};
    const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length));
  }

  void handle(int fd) {
    timeval timeout{10, 0};  // a stuck client must not hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Each write goes out at once, as a streaming service sends its events.
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    auto mark = thread_cpu_now();
    const auto charge = [&] {
      const auto now = thread_cpu_now();
      cpu_ns_ += (now - mark).count();
      mark = now;
    };
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      bool served = false;
      bool keep = true;
      bool aborted = false;
      while (keep) {
        if (served) {
          charge();
          if (!next_request_arrives(ssl, fd)) break;
          mark = thread_cpu_now();
        }
        auto request = read_request(ssl);
        if (!request) break;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        ServerExchange exchange(ssl, fd, std::move(*request), keep_alive_);
        script_(exchange);
        served = true;
        keep = exchange.keeps_connection() && !exchange.aborted();
        aborted = exchange.aborted();
      }
      if (served && !aborted) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    charge();
  }

  static std::chrono::nanoseconds thread_cpu_now() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  // Waits on an idle keep-alive connection: true once bytes arrive, false when the server ends
  // or the client closes.
  bool next_request_arrives(SSL* ssl, int fd) const {
    while (!stopping_) {
      if (SSL_pending(ssl) > 0) return true;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 50);
      if (ready > 0) return (pfd.revents & POLLIN) != 0;
      if (ready < 0) return false;
    }
    return false;
  }

  static std::optional<RecordedRequest> read_request(SSL* ssl) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0 || data.size() > (1 << 20)) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
      request.header_names.push_back(name);
    }
    request.body = data.substr(head_end + 4);
    const std::size_t length = request.has_header("content-length") ? std::stoul(request.header("content-length")) : 0;
    while (request.body.size() < length) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  Script script_;
  bool concurrent_ = false;
  bool keep_alive_ = false;
  std::string ca_pem_;
  std::string spki_sha256_;
  std::unique_ptr<SSL_CTX, tls_detail::CtxDeleter> ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::int64_t> cpu_ns_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // touched by the serving thread alone until it has ended
  std::thread thread_;
};

// Trust for a test CA through SSL_CERT_FILE, the way a user's own CA is given, for as long as
// this lives. curl also prefers CURL_CA_BUNDLE and SSL_CERT_DIR, so those are cleared meanwhile.
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& pem) : file_("SSL_CERT_FILE", write(dir_, pem)) {}

 private:
  static std::string write(const TempDir& dir, const std::string& pem) {
    const auto path = dir.path() / "ca.pem";
    std::ofstream(path) << pem;
    return path.string();
  }

  TempDir dir_;
  ScopedEnv file_;
  ScopedEnv no_bundle_{"CURL_CA_BUNDLE", std::nullopt};
  ScopedEnv no_folder_{"SSL_CERT_DIR", std::nullopt};
};

}  // namespace zorvik::test
