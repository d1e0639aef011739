#include "core/model/proxy_request.h"

#include <mutex>
#include <tuple>
#include <vector>

#include "core/foundation/service_config.h"
#include "net/url.h"

namespace zorvik::model {

namespace {

// The address made from one configured base and one path. Every model call asks for it, and
// parsing the base through the URL library costs more than the rest of the call's set-up; the
// answer depends on nothing but the two texts, so the last few are kept.
struct ProxyUrlMemo {
  std::mutex lock;
  std::vector<std::tuple<std::string, std::string, std::string>> kept;  // base, path, address
};

ProxyUrlMemo& proxy_url_memo() {
  static auto* memo = new ProxyUrlMemo;
  return *memo;
}

constexpr std::size_t kProxyUrlsKept = 8;

Result<std::string> proxy_url_from(const std::string& base, std::string_view path);

}  // namespace

Result<std::string> model_proxy_url(std::string_view path) {
  const auto base = foundation::model_proxy_base_url();
  if (!base) {
    return std::unexpected(
        model_error_parse(foundation::not_configured_message("The model proxy") +
                          "; set ZORVIK_MODEL_PROXY_URL to its https address (for example https://proxy.example/v1)"));
  }
  ProxyUrlMemo& memo = proxy_url_memo();
  {
    std::lock_guard held(memo.lock);
    for (const auto& [kept_base, kept_path, address] : memo.kept) {
      if (kept_base == *base && kept_path == path) return address;
    }
  }
  auto address = ZORVIK_TRY(proxy_url_from(*base, path));
  std::lock_guard held(memo.lock);
  if (memo.kept.size() >= kProxyUrlsKept) memo.kept.erase(memo.kept.begin());
  memo.kept.emplace_back(*base, std::string(path), address);
  return address;
}

namespace {

Result<std::string> proxy_url_from(const std::string& base, std::string_view path) {
  const Error invalid = model_error_parse("The configured model proxy address is not a usable https address");
  using net::UrlPart;
  auto url = net::Url::parse(base);
  if (!url) return std::unexpected(invalid);
  const auto scheme = url->part(UrlPart::scheme);
  const auto host = url->part(UrlPart::host);
  if (!scheme || *scheme != "https" || !host || host->empty() || url->part(UrlPart::query) ||
      url->part(UrlPart::fragment))
    return std::unexpected(invalid);
  std::string full_path = url->part(UrlPart::path).value_or("/");
  while (!full_path.empty() && full_path.back() == '/') full_path.pop_back();
  full_path += path;
  if (!url->set(UrlPart::path, full_path)) return std::unexpected(invalid);
  auto full = url->text();
  if (!full) return std::unexpected(invalid);
  return *full;
}

}  // namespace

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
