/*
 * Turns one text into a vector of floats by posting it to the model proxy over HTTPS, and packs
 * such vectors into byte blobs. A request takes an outbound lease before anything else and checks
 * it again before sending, after the transfer and after parsing, so a stop raised meanwhile wins
 * over a result. During the transfer a watch task waits on the same lease and cuts the exchange
 * through a stop source that the caller's token also feeds. Stop codes and cancellation keep their
 * own codes, so a caller can tell them from an ordinary failed request.
 */
#include "core/archivon/embeddings.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/service_config.h"
#include "net/https_client.h"
#include "platform/runtime.h"

namespace zorvik::archivon {

namespace {

// Serves as both the read and the total timeout, which is why either one passing is reported with
// the same message.
constexpr auto kEmbeddingDeadline = std::chrono::seconds(60);
constexpr std::size_t kBodyExcerptBytes = 200;

// The reason the stop's watch saw, set once from the watch task.
class EmbeddingHaltSeen {
 public:
  void set(foundation::OutboundStop reason) {
    std::lock_guard lock(mutex_);
    reason_ = reason;
  }
  std::optional<foundation::OutboundStop> get() {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  std::mutex mutex_;
  std::optional<foundation::OutboundStop> reason_;
};

// Ends the watch task before the exchange's state goes away.
struct EmbeddingWatchTask {
  platform::TaskHandle task;
  explicit EmbeddingWatchTask(platform::TaskHandle handle) : task(std::move(handle)) {}
  // A copy would stop and join the same task a second time.
  EmbeddingWatchTask(const EmbeddingWatchTask&) = delete;
  EmbeddingWatchTask& operator=(const EmbeddingWatchTask&) = delete;
  ~EmbeddingWatchTask() {
    if (!task.valid()) return;
    // The watch may be waiting for a halt that never comes, so joining without this request could
    // block forever.
    task.request_stop();
    task.join();
  }
};

}  // namespace

Result<SecretString> read_tenant_bearer() {
  auto credential = foundation::read_bearer_credential();
  if (!credential)
    return fail(tool_error_io_failed("read wizard creds: " + credential.error().message + " (" +
                                     credential.error().code + ")"));
  if (!*credential)
    return fail(tool_error_io_failed(
        "no tenant credential present \u2014 finish the Quillmere wizard first (or pass --bearer / "
        "opts.bearer_token)"));
  return std::move((*credential)->bearer);
}

Result<std::string> embedding_proxy_base_url() {
  auto base = foundation::model_proxy_base_url();
  if (!base)
    return fail(tool_error_with_message(
        "not_configured", foundation::not_configured_message("the model proxy (ZORVIK_MODEL_PROXY_URL)")));
  return *base;
}

std::string embedding_to_blob(std::span<const float> vector) {
  std::string blob;
  blob.reserve(vector.size() * 4);
  for (const float value : vector) {
    // Shifting the bits out makes the layout independent of the machine's byte order: 1.0 is
    // 0x3F800000 and is stored as 00 00 80 3F.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
      blob.push_back(static_cast<char>(bits & 0xFFu));
      bits >>= 8;
    }
  }
  return blob;
}

Result<std::vector<float>> parse_embedding_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed)
    return fail(tool_error_io_failed("invalid JSON in proxy response: " + parsed.error().message +
                                     "; body=" + std::string(unicode::cut_at_byte_limit(body, kBodyExcerptBytes))));
  if (parsed->is_object() && parsed->contains("error"))
    return fail(tool_error_io_failed("proxy returned error: " + json_text((*parsed)["error"])));
  // The path is tested before it is indexed, so an answer with an empty data array ends in this
  // error.
  const Json::json_pointer pointer("/data/0/embedding");
  if (!parsed->contains(pointer) || !(*parsed)[pointer].is_array())
    return fail(tool_error_io_failed("missing /data/0/embedding in proxy response"));
  std::vector<float> vector;
  vector.reserve((*parsed)[pointer].size());
  for (const Json& value : (*parsed)[pointer]) {
    // One bad element fails the whole vector, because skipping it would move every later value to
    // a wrong position.
    if (!value.is_number()) return fail(tool_error_io_failed("embedding contained non-numeric element"));
    vector.push_back(value.get<float>());
  }
  return vector;
}

bool is_outbound_stop_code(std::string_view code) {
  return code == foundation::kHaltedCode || code == foundation::kLeaseExpiredCode ||
         code == foundation::kApprovalPendingCode;
}

Error map_outbound_error(Error error) {
  if (is_outbound_stop_code(error.code)) return error;
  return tool_error_io_failed(std::move(error.message));
}

Result<std::vector<float>> request_chunk_embeddings(std::string_view base_url, const SecretString& bearer,
                                                    std::string_view model, std::string_view text,
                                                    std::stop_token stop) {
  // Held as a local until the return, since the watch task below refers to it while the transfer
  // runs.
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(map_outbound_error(lease.error()));
  if (bearer.view().empty()) return fail(tool_error_io_failed("embedding bearer token is empty"));
  // A base ending in "/v1//" gives "/v1/embeddings", so the configured address may end in slashes
  // or not.
  std::string url(base_url);
  while (url.ends_with('/')) url.pop_back();
  url += "/embeddings";

  OrderedJson request = OrderedJson::object();
  request["model"] = std::string(model);
  request["input"] = std::string(text);
  auto body = json_text_strict(request);
  if (!body) return fail(tool_error_io_failed("serialize embedding request: " + body.error().message));
  // Measured after serializing because JSON escapes lengthen the text: a line break in the input
  // takes two bytes here.
  if (body->size() > kMaxEmbeddingRequestBytes)
    return fail(
        tool_error_io_failed(fmt::format("embedding request body exceeds {} bytes", kMaxEmbeddingRequestBytes)));
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));

  // The Authorization line must stay first in the list: headers[0] is a plain copy of the token,
  // and each return from here until the transfer ends wipes that slot itself.
  SecretString authorization("Authorization: Bearer " + bearer.view());
  std::vector<std::string> headers = {authorization.view(), "Accept: application/json", "X-Zorvik-Surface: embeddings",
                                      "Content-Type: application/json"};
  std::size_t header_bytes = 0;
  // The 2 is the line break after each header, so "Accept: application/json" counts as 24 + 2 = 26
  // bytes.
  for (const auto& line : headers) header_bytes += line.size() + 2;
  if (headers.size() > kMaxEmbeddingRequestHeaders || header_bytes > kMaxEmbeddingRequestHeaderBytes) {
    secure_wipe(headers[0]);
    return fail(tool_error_io_failed("embedding request headers exceed their bound"));
  }

  net::HttpsSettings settings;
  settings.user_agent = fmt::format("zorvik-studio/{}", kAppVersion);
  settings.read_timeout = kEmbeddingDeadline;
  settings.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEmbeddingDeadline);
  settings.max_response_headers = kMaxEmbeddingAnswerHeaders;
  auto client = net::HttpsClient::build(settings);
  if (!client) {
    secure_wipe(headers[0]);
    return fail(tool_error_io_failed(client.error().message));
  }

  // The exchange ends early when the caller lets go or the stop engages; a task of its own waits
  // on the stop's watch and cuts the transfer the moment it fires.
  std::stop_source exchange;
  // If the caller has already asked to stop, this runs at once and the exchange starts out
  // cancelled. Declared after the source it refers to, it is destroyed before it.
  std::stop_callback forward_stop(stop, [&exchange] { exchange.request_stop(); });
  // These outlive the block below, whose end joins the watch task, so the task cannot write to a
  // dead object and the results can be judged afterwards.
  EmbeddingHaltSeen halt;
  net::BoundedBody answer;
  net::TransferOutcome outcome;
  {
    EmbeddingWatchTask watch(
        platform::spawn_blocking("embedding-halt-watch", [&halt, &exchange, &lease](std::stop_token watch_stop) {
          if (auto reason = foundation::poll_input_halt_watch(*lease, watch_stop)) {
            // Recorded before the transfer is cut, so that the cancelled ending can be traced to
            // the halt and not to the caller.
            halt.set(*reason);
            exchange.request_stop();
          }
        }));
    // Without a watch a halt could not cut the transfer, so nothing is sent.
    if (!watch.task.valid()) {
      secure_wipe(headers[0]);
      return fail(tool_error_io_failed("embedding halt watch: no thread is available"));
    }
    net::HttpBodySink sink = net::bounded_body_sink(answer, kMaxEmbeddingAnswerBytes);
    outcome = (*client)->post(url, headers, *body, sink, exchange.get_token());
  }
  secure_wipe(headers[0]);
  // Asked before the transfer's own ending, because a halt cuts through the same stop source and
  // would otherwise be reported as "cancelled".
  if (auto reason = halt.get()) return fail(foundation::outbound_stop_error(*reason));
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));
  if (outcome.end == net::TransferEnd::cancelled)
    return fail(tool_error_new("cancelled", "embedding request was cancelled"));
  // Tested ahead of the failed ending so that an answer over the bound is named as such, however
  // the transfer ended.
  if (answer.too_large)
    return fail(tool_error_io_failed(fmt::format("embedding response exceeds {} bytes", kMaxEmbeddingAnswerBytes)));
  if (outcome.end == net::TransferEnd::failed) {
    // The wait for data and the whole exchange share one bound here: either passing is the deadline.
    if (outcome.error.code == error_code::timeout)
      return fail(tool_error_io_failed("outbound request exceeded its total deadline"));
    return fail(map_outbound_error(outcome.error));
  }
  if (answer.status < 200 || answer.status > 299)
    return fail(tool_error_io_failed(fmt::format("embedding proxy returned HTTP {}", answer.status)));
  if (!unicode::is_valid_utf8(answer.body))
    return fail(tool_error_io_failed("embedding response was not UTF-8: invalid utf-8 sequence"));
  auto vector = ZORVIK_TRY(parse_embedding_response(answer.body));
  // A stop that arrived while the answer was being parsed discards the finished vector.
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));
  return vector;
}

}  // namespace zorvik::archivon
