#include "core/archivon/embeddings.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/version.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/service_config.h"
#include "net/https_client.h"

namespace zorvik::archivon {

namespace {

// An answer holds one vector of a few thousand numbers; anything far larger is not one.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(60);

Result<std::vector<float>> read_embedding(const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(tool_error_parse("embedding answer is not JSON: " + parsed.error().message));
  const Json* data = parsed->is_object() && parsed->contains("data") ? &(*parsed)["data"] : nullptr;
  if (data == nullptr || !data->is_array() || data->empty() || !(*data)[0].is_object() ||
      !(*data)[0].contains("embedding") || !(*data)[0]["embedding"].is_array())
    return fail(tool_error_parse("embedding answer has no data[0].embedding array"));
  std::vector<float> vector;
  vector.reserve((*data)[0]["embedding"].size());
  for (const Json& v : (*data)[0]["embedding"]) {
    if (!v.is_number()) return fail(tool_error_parse("embedding answer holds a value that is not a number"));
    vector.push_back(v.get<float>());
  }
  if (vector.empty()) return fail(tool_error_parse("embedding answer holds an empty vector"));
  return vector;
}

}  // namespace

Result<SecretString> read_tenant_bearer() {
  auto credential = foundation::read_bearer_credential();
  if (!credential)
    return fail(tool_error_with_message(credential.error().code, "read wizard creds: " + credential.error().message));
  if (!*credential)
    return fail(tool_error_new("not_configured",
                               "no tenant credential present \u2014 finish the Quillmere wizard "
                               "first (or pass --bearer / opts.bearer_token)"));
  return std::move((*credential)->bearer);
}

Result<std::string> embedding_proxy_base_url() {
  auto base = foundation::model_proxy_base_url();
  if (!base)
    return fail(tool_error_with_message(
        "not_configured", foundation::not_configured_message("the model proxy (ZORVIK_MODEL_PROXY_URL)")));
  return *base;
}

Result<std::vector<float>> request_chunk_embeddings(std::string_view base_url, const SecretString& bearer,
                                                    std::string_view model, std::string_view text,
                                                    std::stop_token stop) {
  if (bearer.view().empty()) return fail(tool_error_invalid_args("embedding bearer token is empty"));
  net::HttpsSettings settings;
  settings.user_agent = fmt::format("zorvik-studio/{}", kAppVersion);
  settings.read_timeout = kReadTimeout;
  auto client = net::HttpsClient::build(settings);
  if (!client) return std::unexpected(client.error());

  OrderedJson request = OrderedJson::object();
  request["model"] = std::string(model);
  request["input"] = std::string(text);
  SecretString authorization("Authorization: Bearer " + bearer.view());
  std::vector<std::string> headers = {authorization.view(), "Content-Type: application/json"};

  std::string url(base_url);
  while (url.ends_with('/')) url.pop_back();
  url += "/embeddings";
  net::BoundedBody answer;
  auto& [status, body, too_large] = answer;
  net::HttpBodySink sink = net::bounded_body_sink(answer, kMaxAnswerBytes);
  const net::TransferOutcome outcome = (*client)->post(url, headers, json_text(request), sink, stop);
  secure_wipe(headers[0]);
  if (outcome.end == net::TransferEnd::cancelled)
    return fail(tool_error_new("cancelled", "embedding request was cancelled"));
  if (too_large) return fail(tool_error_new("upstream", "embedding answer exceeds its size limit"));
  if (outcome.end == net::TransferEnd::failed)
    return fail(Error{"network", "embedding request failed: " + outcome.error.message, true});
  if (status < 200 || status > 299)
    return fail(tool_error_with_message("upstream", fmt::format("embedding proxy returned HTTP {}", status)));
  return read_embedding(body);
}

}  // namespace zorvik::archivon
