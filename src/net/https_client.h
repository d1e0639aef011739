// The program's HTTPS client over libcurl: HTTPS only, the system's trust store, no proxy, no
// redirects, bounded waits, body chunks handed over as they arrive, cancelled by a stop token.
// Every outside call made in this process goes through it (model proxy, embeddings, web API).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::net {

// A failure of a transfer. Its code classifies it: "timeout" (no response data in time once
// connected), "connect_timeout", "connect" (no connection could be made or secured), "request"
// (the request itself could not be sent) or "transport" (anything else). Its message is the
// library's text followed by the underlying causes, outermost first, each after ": ", leaving
// out a cause that the text before it already contains.
Error transport_error(std::string_view code, std::string text, const std::vector<std::string>& causes = {});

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
  std::optional<std::string> content_type;  // the first Content-Type value, spaces around it removed
};

// Receives the response as it arrives.
struct HttpBodySink {
  std::function<void(const HttpResponseHead&)> on_head;
  // false ends the transfer: the reader has what it needs.
  std::function<bool(std::string_view)> on_chunk;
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

  const HttpsSettings& settings() const { return settings_; }

  explicit HttpsClient(HttpsSettings settings) : settings_(std::move(settings)) {}

 private:
  TransferOutcome transfer(const std::string& url, const std::vector<std::string>& headers, const std::string* body,
                           HttpBodySink& sink, std::stop_token stop) const;

  HttpsSettings settings_;
  std::optional<std::string> ca_file_;    // SSL_CERT_FILE
  std::optional<std::string> ca_folder_;  // SSL_CERT_DIR
};

}  // namespace zorvik::net
