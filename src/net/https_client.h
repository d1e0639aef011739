// The HTTPS transfer to the model proxy over libcurl: HTTPS only, no proxy, no redirects, bounded
// connect and read waits, body chunks handed over as they arrive, cancelled by a stop token. Used by the native model client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::model {

// A failure of the HTTP client, classified the way the mapper needs it.
struct TransportError {
  std::string text;                 // the error's own display text
  std::vector<std::string> causes;  // underlying causes, outermost first
  bool timeout = false;
  bool connect = false;
  bool request = false;  // the request itself could not be sent
};


struct ProxyHttpSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{5000};
  // The longest wait for response data, from sending until the last byte; there is no limit
  // on the whole transfer.
  std::chrono::milliseconds read_timeout{660000};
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

enum class TransferEnd { complete, sink_stopped, cancelled, failed };

struct TransferOutcome {
  TransferEnd end = TransferEnd::failed;
  bool head_received = false;
  TransportError error;  // set when `failed`
};

class ProxyHttpClient {
 public:
  // Fails with the HTTP library's text when it cannot be set up.
  static std::expected<std::shared_ptr<const ProxyHttpClient>, std::string> build(ProxyHttpSettings settings);

  // POSTs `body` to an https address. `headers` are complete header lines.
  TransferOutcome post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                       HttpBodySink& sink, std::stop_token stop) const;

  const ProxyHttpSettings& settings() const { return settings_; }

  explicit ProxyHttpClient(ProxyHttpSettings settings) : settings_(std::move(settings)) {}

 private:
  ProxyHttpSettings settings_;
  std::optional<std::string> trusted_ca_pem_;
};

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: clients built after this call trust only the given PEM certificates
// (none: the system store again).
void set_model_proxy_trusted_ca(std::optional<std::string> pem);
}  // namespace test_seams
#endif

}  // namespace zorvik::model
