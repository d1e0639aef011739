// The HTTPS transfer to the model proxy over libcurl: HTTPS only, no proxy, no redirects, bounded
// connect and read waits, body chunks handed over as they arrive, cancelled by a stop token. Used by the native model client.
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

namespace zorvik::model {

// A failure of a transfer. Its code classifies it: "timeout" (no response data in time once
// connected), "connect_timeout", "connect" (no connection could be made or secured), "request"
// (the request itself could not be sent) or "transport" (anything else). Its message is the
// library's text followed by the underlying causes, outermost first, each after ": ", leaving
// out a cause that the text before it already contains.
Error transport_error(std::string_view code, std::string text, const std::vector<std::string>& causes = {});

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
  Error error;  // set when `failed`
};

class ProxyHttpClient {
 public:
  // Fails with the HTTP library's text when it cannot be set up.
  static Result<std::shared_ptr<const ProxyHttpClient>> build(ProxyHttpSettings settings);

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
