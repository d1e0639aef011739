#include "core/model/proxy_request.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "core/foundation/service_config.h"

namespace zorvik::model {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<std::string> model_proxy_url(std::string_view path) {
  const auto base = service_config::model_proxy_base_url();
  if (!base) {
    return std::unexpected(
        model_error_parse(service_config::not_configured_message("The model proxy") +
                          "; set ZORVIK_MODEL_PROXY_URL to its https address (for example https://proxy.example/v1)"));
  }
  const Error invalid = model_error_parse("The configured model proxy address is not a usable https address");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::unexpected(invalid);
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host || host->empty() || url_part(url.get(), CURLUPART_QUERY) ||
      url_part(url.get(), CURLUPART_FRAGMENT))
    return std::unexpected(invalid);
  std::string full_path = url_part(url.get(), CURLUPART_PATH).value_or("/");
  while (!full_path.empty() && full_path.back() == '/') full_path.pop_back();
  full_path += path;
  if (curl_url_set(url.get(), CURLUPART_PATH, full_path.c_str(), 0) != CURLUE_OK) return std::unexpected(invalid);
  auto full = url_part(url.get(), CURLUPART_URL);
  if (!full) return std::unexpected(invalid);
  return *full;
}

Json responses_request_body(std::string_view model, ReasoningEffort effort, std::uint32_t cap,
                            std::string_view instruction, Json user_content) {
  Json body = Json::object();
  body["model"] = model;
  body["store"] = false;
  body["reasoning"] = {{"effort", effort_wire_name(effort)}};
  body["max_output_tokens"] = cap;
  body["text"] = {{"format", {{"type", "json_object"}}}};
  body["input"] = Json::array({
      {{"role", "system"}, {"content", instruction}},
      {{"role", "user"}, {"content", std::move(user_content)}},
  });
  return body;
}

}  // namespace zorvik::model
