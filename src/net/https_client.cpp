#include "net/https_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/unicode.h"
#include "net/url.h"
#include "platform/name_lookup.h"
#include "platform/system.h"

namespace zorvik::net {

namespace {

using Clock = std::chrono::steady_clock;

// What is read of a body after its reader has a whole answer (see HttpBodySink::drain_after_stop).
constexpr std::size_t kDrainBytes = 16 * 1024;
constexpr std::chrono::milliseconds kDrainTime{250};

// curl's process-wide set-up, done once and never undone.
CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// A variable that is set to something: an empty one leaves the default in place, as in OpenSSL.
std::optional<std::string> trust_variable(platform::OsVariable variable) {
  auto value = platform::os_variable(variable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

struct Transfer {
  HttpBodySink* sink = nullptr;
  std::stop_token stop;
  CURL* easy = nullptr;
  bool head_received = false;
  bool sink_stopped = false;
  std::optional<std::string> content_type;  // of the header block being read
  Clock::time_point last_receive;
  curl_off_t uploaded = 0;
  std::optional<std::size_t> max_header_lines;
  std::size_t header_lines = 0;  // of the header block being read
  bool too_many_headers = false;
  long block_status = 0;  // of the header block being read, from its status line
  // A pinned transfer connects to these only.
  std::optional<std::vector<platform::SocketEndpoint>> allowed;
  // The connection was ready for the request (new and secured, or reused).
  bool connected = false;
  // The reader stopped with a whole answer; the rest of the body is dropped until the deadline.
  bool draining = false;
  std::size_t drained = 0;
  Clock::time_point drain_deadline;
};

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  return unicode::ascii_lower(line.substr(0, name.size())) == name;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// false when the sink refuses the head.
bool deliver_head(Transfer& t) {
  if (t.head_received) return true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.head_received = true;
  HttpResponseHead head;
  head.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  head.content_type = t.content_type;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  if (t.sink->on_head) t.sink->on_head(head);
  if (t.sink->admit_head && !t.sink->admit_head(head)) {
    t.sink_stopped = true;
    return false;
  }
  return true;
}

// The status of "HTTP/1.1 200 OK" or "HTTP/2 200"; 0 when it cannot be read.
long status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// false when the sink refuses the line.
bool deliver_header_line(Transfer& t, std::string_view line) {
  if (!t.sink->on_header || (t.block_status > 0 && t.block_status < 200)) return true;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto colon = line.find(':');
  const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  const bool ok = (colon == std::string_view::npos || folded)
                      ? t.sink->on_header({}, trim_ows(line))
                      : t.sink->on_header(line.substr(0, colon), trim_ows(line.substr(colon + 1)));
  if (!ok) t.sink_stopped = true;
  return ok;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.last_receive = Clock::now();
  if (t.head_received) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    t.content_type.reset();  // a new header block (an interim 1xx answer came first)
    t.header_lines = 0;
    t.block_status = status_of_line(line);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !deliver_head(t)) return 0;
  } else {
    if (t.max_header_lines && ++t.header_lines > *t.max_header_lines) {
      t.too_many_headers = true;
      return 0;
    }
    if (!deliver_header_line(t, line)) return 0;
    if (iequals_prefix(line, "content-type:") && !t.content_type)
      t.content_type = std::string(trim_ows(line.substr(13)));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_receive = Clock::now();
  if (t.stop.stop_requested()) return 0;
  if (t.draining) {
    t.drained += length;
    return t.drained <= kDrainBytes ? length : 0;
  }
  if (!deliver_head(t)) return 0;
  if (t.sink->on_chunk && !t.sink->on_chunk(std::string_view(data, length))) {
    t.sink_stopped = true;
    if (t.sink->drain_after_stop && t.sink->drain_after_stop()) {
      t.draining = true;
      t.drain_deadline = t.last_receive + kDrainTime;
      return length;
    }
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) return 1;
  // A large request still being written counts as activity.
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_receive = Clock::now();
  }
  return 0;
}

// Every connection opens here, closed on exec, since a pooled one outlives its request. A pinned
// transfer's address outside the settled ones gets no socket, whatever curl was told.
curl_socket_t open_transfer_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t.allowed) {
    const auto endpoint = platform::socket_endpoint(&address->addr, address->addrlen);
    if (!endpoint || std::find(t.allowed->begin(), t.allowed->end(), *endpoint) == t.allowed->end())
      return CURL_SOCKET_BAD;
  }
  const int fd = platform::open_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

// Called once the connection is ready for the request, whether new or reused.
int on_connection_ready(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

bool is_request_failure(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return true;
    default:
      return false;
  }
}

// A reused connection was secured before this transfer: only the callback above knows it.
bool tls_established(const Transfer& t) {
  curl_off_t app_connect = 0;
  return t.connected ||
         (curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &app_connect) == CURLE_OK && app_connect > 0);
}

std::string_view failure_code(bool timeout, bool connect, bool request) {
  if (timeout) return connect ? kConnectTimeout : error_code::timeout;
  if (connect) return kConnectFailed;
  return request ? kRequestFailed : kTransportFailed;
}

Error curl_failure(const Transfer& t, CURLcode code, const char* detail) {
  const bool timeout = code == CURLE_OPERATION_TIMEDOUT;
  const bool connect = is_connect_failure(code) || (timeout && !tls_established(t));
  std::vector<std::string> causes;
  if (detail != nullptr && detail[0] != '\0') causes.emplace_back(detail);
  return transport_error(failure_code(timeout, connect, is_request_failure(code)), curl_easy_strerror(code), causes);
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

TransferOutcome setup_failure(std::string text) {
  TransferOutcome out;
  out.end = TransferEnd::failed;
  out.error = transport_error(kRequestFailed, std::move(text));
  return out;
}

}  // namespace

Error transport_error(std::string_view code, std::string text, const std::vector<std::string>& causes) {
  std::vector<std::string_view> kept{text};
  for (const auto& cause : causes) {
    if (std::none_of(kept.begin(), kept.end(), [&](std::string_view seen) { return seen.find(cause) != seen.npos; }))
      kept.push_back(cause);
  }
  std::string message;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) message += ": ";
    message.append(kept[i]);
  }
  return tool_error_with_message(code, std::move(message));
}

HttpBodySink bounded_body_sink(BoundedBody& into, std::size_t bound) {
  HttpBodySink sink;
  sink.on_head = [&into](const HttpResponseHead& head) { into.status = head.status; };
  sink.on_chunk = [&into, bound](std::string_view chunk) {
    if (chunk.size() > bound - std::min(bound, into.body.size())) {
      into.too_large = true;
      return false;
    }
    into.body.append(chunk);
    return true;
  };
  return sink;
}

Result<std::shared_ptr<const HttpsClient>> HttpsClient::build(HttpsSettings settings) {
  // What the loaded library can do does not change while the process runs: asked once (a turn
  // builds two clients, and the version report alone formats a dozen texts).
  static const std::optional<Error> library_fault = []() -> std::optional<Error> {
    if (const CURLcode init = global_init_result(); init != CURLE_OK)
      return transport_error("transport", curl_easy_strerror(init));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0)
      return transport_error("transport", "the HTTP library was built without TLS support");
    return std::nullopt;
  }();
  if (library_fault) return fail(*library_fault);
  // A transfer could be made once; one that cannot be made later fails as that transfer.
  static std::atomic<bool> transfer_made{false};
  if (!transfer_made.load(std::memory_order_acquire)) {
    std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    if (!probe) return fail(transport_error("transport", "the HTTP library could not create a transfer"));
    transfer_made.store(true, std::memory_order_release);
  }
  auto client = std::make_shared<HttpsClient>(std::move(settings));
  // libcurl does not read these by itself.
  client->ca_file_ = trust_variable(platform::OsVariable::trusted_cert_file);
  client->ca_folder_ = trust_variable(platform::OsVariable::trusted_cert_dir);
  return client;
}

TransferOutcome HttpsClient::post(const std::string& url, const std::vector<std::string>& headers,
                                  const std::string& body, HttpBodySink& sink, std::stop_token stop) const {
  return transfer(url, headers, &body, sink, std::move(stop));
}

TransferOutcome HttpsClient::get(const std::string& url, const std::vector<std::string>& headers, HttpBodySink& sink,
                                 std::stop_token stop) const {
  return transfer(url, headers, nullptr, sink, std::move(stop));
}

namespace {

using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Where a pooled connection may go again: the same host and port, verified against the same trust.
struct PoolKey {
  std::string host;
  std::string port;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_folder;
  bool operator==(const PoolKey&) const = default;
};

// The key of an https address; none for one that does not read as such (the transfer then fails
// on a connection of its own).
std::optional<PoolKey> pool_key_of(const std::string& url, const std::optional<std::string>& ca_file,
                                   const std::optional<std::string>& ca_folder) {
  const auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->part(UrlPart::scheme);
  auto host = parsed->part(UrlPart::host);
  if (!scheme || unicode::ascii_lower(*scheme) != "https" || !host || host->empty()) return std::nullopt;
  return PoolKey{unicode::ascii_lower(*host), parsed->part(UrlPart::port).value_or("443"), ca_file, ca_folder};
}

// The process's open connections. Each multi handle keeps libcurl's connection cache for one key
// and is lent to one transfer at a time: libcurl handles may change threads but are never used by
// two at once, and a fresh easy handle per request leaves no request state behind. The lock is
// held for the list alone; handles are closed outside it.
class ConnectionPool {
 public:
  static ConnectionPool& process() {
    // Never destroyed: connections still open at exit are the kernel's to close.
    static auto* const pool = new ConnectionPool;
    return *pool;
  }

  // An idle handle of the key, or none.
  MultiHandle take(const PoolKey& key) {
    std::vector<MultiHandle> closing;
    std::lock_guard lock(mutex_);
    expire(Clock::now(), closing);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key != key) continue;
      MultiHandle multi = std::move(it->multi);
      idle_.erase(std::next(it).base());
      return multi;
    }
    return nullptr;
  }

  void give_back(PoolKey key, MultiHandle multi) {
    std::vector<MultiHandle> closing;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    expire(now, closing);
    idle_.push_back(Idle{std::move(key), std::move(multi), now});
    if (idle_.size() > kMaxIdle) {
      closing.push_back(std::move(idle_.front().multi));
      idle_.erase(idle_.begin());
    }
  }

 private:
  // Below libcurl's own limit for reusing an idle connection (118 s).
  static constexpr std::chrono::seconds kIdleLimit{110};
  static constexpr std::size_t kMaxIdle = 8;

  struct Idle {
    PoolKey key;
    MultiHandle multi;
    Clock::time_point since;
  };

  void expire(Clock::time_point now, std::vector<MultiHandle>& closing) {
    while (!idle_.empty() && now - idle_.front().since >= kIdleLimit) {
      closing.push_back(std::move(idle_.front().multi));
      idle_.erase(idle_.begin());
    }
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;  // the longest idle first
};

// Drives one prepared transfer on `m` to its end and takes the easy handle out again. `reusable`
// tells whether `m` (and the connection it may keep) is fit for another transfer.
TransferOutcome run_transfer(CURLM* m, Transfer& t, const char* error_buffer, std::chrono::milliseconds read_timeout,
                             std::stop_token stop, bool& reusable) {
  reusable = false;
  CURL* e = t.easy;
  if (curl_multi_add_handle(m, e) != CURLM_OK) return setup_failure("the HTTP library could not start a transfer");

  TransferOutcome out;
  std::optional<CURLMcode> multi_failure;
  {
    // Wakes the wait below at once when the caller asks to stop.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

    std::optional<CURLcode> result;
    bool idle_expired = false;
    while (!stop.stop_requested()) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result || running == 0) break;
      const auto now = Clock::now();
      // A rest that does not come in time is not waited for: the connection is closed instead.
      if (t.draining && now >= t.drain_deadline) break;
      const auto idle = now - t.last_receive;
      if (idle >= read_timeout) {
        idle_expired = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout - idle);
      if (t.draining) left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(t.drain_deadline - now));
      const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
      if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
    }

    out.head_received = t.head_received;
    if (t.draining) {
      // The reader had its whole answer before anything else happened.
      out.end = TransferEnd::sink_stopped;
    } else if (stop.stop_requested() || result == CURLE_ABORTED_BY_CALLBACK) {
      out.end = TransferEnd::cancelled;
    } else if (t.sink_stopped) {
      out.end = TransferEnd::sink_stopped;
    } else if (t.too_many_headers) {
      out.end = TransferEnd::failed;
      out.error = transport_error("response_headers",
                                  fmt::format("the answer has more than {} header lines", *t.max_header_lines));
    } else if (idle_expired) {
      out.end = TransferEnd::failed;
      out.error =
          transport_error(failure_code(true, !tls_established(t), false), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                          {fmt::format("no response data for {} ms", read_timeout.count())});
    } else if (multi_failure) {
      out.end = TransferEnd::failed;
      out.error = transport_error("transport", curl_multi_strerror(*multi_failure));
    } else if (!result || *result == CURLE_OK) {
      out.end = deliver_head(t) ? TransferEnd::complete : TransferEnd::sink_stopped;
      out.head_received = true;
    } else {
      out.end = TransferEnd::failed;
      out.error = curl_failure(t, *result, error_buffer);
    }
  }
  // A transfer taken out before its end has its connection closed by libcurl here.
  reusable = curl_multi_remove_handle(m, e) == CURLM_OK && !multi_failure;
  return out;
}

// A transfer on a multi handle from the pool (`key` set) or on one of its own, which closes its
// connection when the transfer ends. The easy handle is cleaned up here, while the buffers curl
// was given (the caller's) still exist.
TransferOutcome run_on_connection(std::unique_ptr<CURL, EasyDeleter> easy, Transfer& t, const char* error_buffer,
                                  std::chrono::milliseconds read_timeout, std::stop_token stop,
                                  std::optional<PoolKey> key) {
  MultiHandle multi;
  if (key) multi = ConnectionPool::process().take(*key);
  if (!multi) multi.reset(curl_multi_init());
  if (!multi) return setup_failure("the HTTP library could not create a transfer");
  bool reusable = false;
  TransferOutcome out = run_transfer(multi.get(), t, error_buffer, read_timeout, std::move(stop), reusable);
  easy.reset();
  if (key && reusable) ConnectionPool::process().give_back(std::move(*key), std::move(multi));
  multi.reset();
  return out;
}

bool append_line(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* appended = curl_slist_append(list.get(), line.c_str());
  if (appended == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(appended);
  return true;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return unicode::ascii_lower(h.first) == name; });
}

}  // namespace

void HttpsClient::apply_common_options(void* handle, void* transfer, char* error_buffer) const {
  CURL* e = static_cast<CURL*>(handle);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns every proxy off, including those named by the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   settings_.total_timeout ? static_cast<long>(settings_.total_timeout->count()) : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  if (ca_file_) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_->c_str());
  if (ca_folder_) curl_easy_setopt(e, CURLOPT_CAPATH, ca_folder_->c_str());
  // Every new connection reads the trust store afresh, also on a pooled handle that keeps its
  // caches between requests.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_transfer_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, transfer);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connection_ready);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, transfer);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
}

// `body` none: a GET.
TransferOutcome HttpsClient::transfer(const std::string& url, const std::vector<std::string>& headers,
                                      const std::string* body, HttpBodySink& sink, std::stop_token stop) const {
  // The lines go out verbatim: a line break in a value would add header lines of its own, and a
  // NUL would cut the line short. The message never repeats the value, which may be the token.
  for (const auto& line : headers) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return setup_failure("a request header holds a line break or a NUL character");
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return setup_failure("the HTTP library could not create a transfer");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& line : headers)
    if (!append_line(header_list, line)) return setup_failure("out of memory while building the request headers");
  // A large body must not wait for a "100 Continue" that a proxy may never send.
  append_line(header_list, "Expect:");

  Transfer t;
  t.sink = &sink;
  t.stop = stop;
  t.easy = easy.get();
  t.last_receive = Clock::now();
  t.max_header_lines = settings_.max_response_headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  apply_common_options(e, &t, error_buffer);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  return run_on_connection(std::move(easy), t, error_buffer, settings_.read_timeout, std::move(stop),
                           pool_key_of(url, ca_file_, ca_folder_));
}

TransferOutcome HttpsClient::send_pinned(const PinnedRequest& request, HttpBodySink& sink, std::stop_token stop) const {
  const auto refuse_header = [](std::string text) {
    TransferOutcome out;
    out.error = transport_error(kHeaderRefused, std::move(text));
    return out;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(std::string_view(":; \t\r\n\0", 7)) != std::string::npos)
      return refuse_header("request header name is invalid");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return refuse_header("request header value is invalid");
  }
  Transfer t;
  t.allowed.emplace();
  const bool moved = request.connect_port != 0 && request.connect_port != request.port;
  const std::uint16_t connect_port = moved ? request.connect_port : request.port;
  for (const auto& text : request.addresses) {
    auto ip = platform::parse_ip_literal(text);
    if (!ip) return setup_failure("a pinned address is not a numeric address");
    t.allowed->push_back(platform::SocketEndpoint{*ip, connect_port});
  }
  if (t.allowed->empty()) return setup_failure("a pinned request needs at least one address");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> where(curl_url(), &curl_url_cleanup);
  if (!easy || !where) return setup_failure("the HTTP library could not create a transfer");

  // The destination is set part by part from the settled record; the request target goes out
  // as given, so no URL text is read again on the way.
  const bool v6 = request.host.find(':') != std::string::npos;
  const std::string url_host = v6 ? "[" + request.host + "]" : request.host;
  const std::string port = std::to_string(request.port);
  if (curl_url_set(where.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(where.get(), CURLUPART_HOST, url_host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(where.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(where.get(), CURLUPART_PATH, "/", CURLU_PATH_AS_IS) != CURLUE_OK)
    return setup_failure("the destination host could not be set");

  // The name resolves to exactly the settled addresses; curl never asks the resolver. A moved
  // connection keeps the name and its port in the URL and goes to the other port of that name.
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (moved && !append_line(connect_to, url_host + ":" + port + "::" + std::to_string(connect_port)))
    return setup_failure("out of memory while pinning the addresses");
  std::string resolve_entry = request.host + ":" + std::to_string(connect_port) + ":";
  for (std::size_t i = 0; i < request.addresses.size(); ++i) {
    if (i > 0) resolve_entry += ",";
    const bool address_v6 = request.addresses[i].find(':') != std::string::npos;
    resolve_entry += address_v6 ? "[" + request.addresses[i] + "]" : request.addresses[i];
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!v6 && !append_line(resolve, resolve_entry)) return setup_failure("out of memory while pinning the addresses");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append_line(header_list, value.empty() ? name + ";" : name + ": " + value))
      return setup_failure("out of memory while building the request headers");
  }
  // curl's own defaults are left out unless the caller gave them.
  if (!has_header(request.headers, "accept")) append_line(header_list, "Accept:");
  if (!has_header(request.headers, "expect")) append_line(header_list, "Expect:");
  if (request.method != HttpMethod::get && request.method != HttpMethod::delete_ &&
      !has_header(request.headers, "content-type"))
    append_line(header_list, "Content-Type:");

  t.sink = &sink;
  t.stop = stop;
  t.easy = easy.get();
  t.last_receive = Clock::now();
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  apply_common_options(e, &t, error_buffer);
  curl_easy_setopt(e, CURLOPT_CURLU, where.get());
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, request.path_and_query.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  switch (request.method) {
    case HttpMethod::get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::post:
    case HttpMethod::put:
    case HttpMethod::patch:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (request.method == HttpMethod::put) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      if (request.method == HttpMethod::patch) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case HttpMethod::delete_:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  // A pinned request connects only where it was settled: it never takes nor leaves a connection
  // in the pool.
  return run_on_connection(std::move(easy), t, error_buffer, settings_.read_timeout, std::move(stop), std::nullopt);
}

}  // namespace zorvik::net
