// The program's HTTPS client over libcurl: HTTPS only, the system's trust store, no proxy, no
// redirects, bounded waits, body chunks handed over as they arrive, cancelled by a stop token.
// Every outside call made in this process goes through it (model proxy, embeddings, web API).
// Connections of `get` and `post` are kept open between requests, across clients, in one pool of
// the process (see HttpsClient).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::net {

// A failure of a transfer. Its code classifies it: "timeout" (no response data in time once
// connected), "connect_timeout", "connect" (no connection could be made or secured), "request"
// (the request itself could not be sent) or "transport" (anything else). Its message is the
// library's text followed by the underlying causes, outermost first, each after ": ", leaving
// out a cause that the text before it already contains.
Error transport_error(std::string_view code, std::string text, const std::vector<std::string>& causes = {});
// Its codes ("timeout" is error_code::timeout), and the refused header's of a prepared request.
inline constexpr std::string_view kConnectTimeout = "connect_timeout";
inline constexpr std::string_view kConnectFailed = "connect";
inline constexpr std::string_view kRequestFailed = "request";
inline constexpr std::string_view kTransportFailed = "transport";
inline constexpr std::string_view kHeaderRefused = "header";

struct HttpsSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{5000};
  // The longest wait for response data, from sending until the last byte; there is no limit
  // on the whole transfer.
  std::chrono::milliseconds read_timeout{660000};
  // A bound on the whole exchange, body included; none leaves only the two waits above.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The most header lines an answer may carry; more ends the transfer ("response_headers").
  std::optional<std::size_t> max_response_headers;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;      // the first Content-Type value, spaces around it removed
  std::optional<std::uint64_t> content_length;  // the exact body length the response announces
};

// Receives the response as it arrives.
struct HttpBodySink {
  std::function<void(const HttpResponseHead&)> on_head;
  // false ends the transfer: the reader has what it needs.
  std::function<bool(std::string_view)> on_chunk;
  // Optional. Each header line of the final response (not of an interim 1xx one) as it arrives:
  // the name as written and the value without the blanks around it; a line that is no
  // "name: value" (a folded continuation, a line without a colon) comes with an empty name.
  // false ends the transfer before the next line is read.
  std::function<bool(std::string_view name, std::string_view value)> on_header;
  // Optional. The complete head, after on_head and before any body byte is read; false ends
  // the transfer there.
  std::function<bool(const HttpResponseHead&)> admit_head;
  // Optional. Asked once, when on_chunk has returned false: true when the reader has a whole
  // answer and the rest of the body (a stream's closing bytes) may be read and dropped, so that
  // the connection ends cleanly and can carry the next request. The rest is read for at most a
  // short while and a few kilobytes; past that the connection is closed. The transfer ends as
  // sink_stopped either way.
  std::function<bool()> drain_after_stop;
};

// DELETE carries no body (an MCP session's end, for one).
enum class HttpMethod { get, post, put, patch, delete_ };

// One request to a destination whose addresses were settled beforehand. The connection goes to
// `host`:`port` at one of `addresses` and nowhere else (the resolver is never asked, and a
// connection to any other address is refused as it opens); the certificate is checked for
// `host`; the request target is `path_and_query` byte for byte; the headers go in their order
// after Host, and the client adds nothing else but Content-Length for a body.
struct PinnedRequest {
  std::string host;  // lower case; an IPv6 address without brackets
  std::uint16_t port = 443;
  // The port the connection goes to, when it is not `port` (only the tests' resolver table
  // names one); the URL and Host keep `port`.
  std::uint16_t connect_port = 0;
  std::vector<std::string> addresses;  // numeric, IPv6 without brackets
  std::string path_and_query;
  HttpMethod method = HttpMethod::get;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body (a POST, PUT or PATCH then sends an empty one)
};

// An answer kept whole in memory, up to a bound: a chunk that would pass it is not appended and
// ends the transfer, so a reader applies the bound before it looks at the status.
struct BoundedBody {
  std::uint16_t status = 0;
  std::string body;
  bool too_large = false;
};
HttpBodySink bounded_body_sink(BoundedBody& into, std::size_t bound);

enum class TransferEnd { complete, sink_stopped, cancelled, failed };

struct TransferOutcome {
  TransferEnd end = TransferEnd::failed;
  bool head_received = false;
  Error error;  // set when `failed`
};

// Peers are verified against the system's certificate store as OpenSSL finds it; the standard
// variables SSL_CERT_FILE and SSL_CERT_DIR, when set at build, take the place of its file and
// folder. Verification is never turned off.
//
// `get` and `post` reuse connections: after an answer read to its end, the connection stays open
// in a pool shared by every client of the process, keyed by host, port and the trust settings
// above, and the next request to the same key from any client and any thread takes it (one
// request at a time per connection). Nothing of a request outlives it (each request has a
// transfer of its own); a connection the peer has closed meanwhile is replaced without an error;
// one idle for about two minutes is closed. A transfer that ends early (cancelled, stopped, failed,
// a body not read to its end) closes its connection. Pinned requests never share connections.
class HttpsClient {
 public:
  // Fails with the HTTP library's text when it cannot be set up.
  static Result<std::shared_ptr<const HttpsClient>> build(HttpsSettings settings);

  // POSTs `body` to an https address. `headers` are complete header lines.
  TransferOutcome post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                       HttpBodySink& sink, std::stop_token stop) const;
  // GETs an https address; a redirect answer is the final answer, as for POST.
  TransferOutcome get(const std::string& url, const std::vector<std::string>& headers, HttpBodySink& sink,
                      std::stop_token stop) const;

  // A pinned request (above). The settings' user agent is not sent. Failures as for the others,
  // and "header" for a header the client refuses to send.
  TransferOutcome send_pinned(const PinnedRequest& request, HttpBodySink& sink, std::stop_token stop) const;

  const HttpsSettings& settings() const { return settings_; }

  explicit HttpsClient(HttpsSettings settings) : settings_(std::move(settings)) {}

 private:
  TransferOutcome transfer(const std::string& url, const std::vector<std::string>& headers, const std::string* body,
                           HttpBodySink& sink, std::stop_token stop) const;
  // The options every transfer shares: TLS, trust, no proxy, no redirects, the timeouts, and the
  // transfer's state and error buffer given to the callbacks.
  void apply_common_options(void* easy, void* transfer, char* error_buffer) const;

  HttpsSettings settings_;
  std::optional<std::string> ca_file_;    // SSL_CERT_FILE
  std::optional<std::string> ca_folder_;  // SSL_CERT_DIR
};

}  // namespace zorvik::net
