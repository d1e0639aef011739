#include "app/app_context.h"

#include "base/version.h"
#include "core/foundation/service_config.h"
#include "core/updates/release_key.h"
#include "net/url.h"
#include "platform/system.h"

namespace zorvik::app {

namespace {

WindowConfig window(std::string label, std::string page, std::string title, double w, double h, double min_w,
                    double min_h) {
  WindowConfig c;
  c.label = std::move(label);
  c.page = std::move(page);
  c.title = std::move(title);
  c.width = w;
  c.height = h;
  c.min_width = min_w;
  c.min_height = min_h;
  return c;
}

}  // namespace

std::optional<std::string> url_origin(const std::string& text) {
  auto url = net::Url::parse(text, {.any_scheme = true});
  if (!url) return std::nullopt;
  const auto scheme = url->part(net::UrlPart::scheme);
  const auto host = url->part(net::UrlPart::host);
  if (!scheme || !host || (*scheme != "https" && *scheme != "wss")) return std::nullopt;
  std::string origin = *scheme + "://" + *host;
  if (auto port = url->part(net::UrlPart::port)) origin += ":" + *port;
  return origin;
}

std::string content_security_policy(const std::vector<std::string>& connect_origins) {
  std::string connect = "connect-src 'self'";
  for (const auto& o : connect_origins) connect += " " + o;
  return "default-src 'self'; " + connect + "; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; " +
         "script-src 'self'";
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = "Quillmere";
  c.version = std::string(kAppVersion);
  c.identifier = "ai.zorvik.studio";
  c.package = PackageRecord{"Quillmere", SemanticVersion{0, 2, 76, "", ""}, "Zorvik Studio",
                            "Quillmere \u2014 personal AI operator for macOS, Windows, and Linux.", "zorvik-studio"};
  c.windows.push_back(window("overlay", "overlay.html", "Quillmere", 800, 500, 480, 320));
  c.windows.push_back(window("wizard", "wizard.html", "Welcome to Quillmere", 720, 640, 640, 560));

  // The pages reach only their own origin and the maker's services; the services have no
  // built-in address, so only configured ones are named.
  std::vector<std::string> origins;
  for (const auto& url :
       {foundation::model_proxy_base_url(), foundation::web_api_base_url(), foundation::realtime_relay_url()}) {
    if (!url) continue;
    if (auto origin = url_origin(*url)) origins.push_back(*origin);
  }
  if (auto domain = foundation::product_domain()) origins.push_back("https://*." + *domain);
  c.content_security_policy = content_security_policy(origins);

  c.deep_link_schemes = {"zorvik-studio", "zorvik"};
  c.updater.endpoint_template = foundation::update_endpoint_template();
  if (auto key = updates::release_key_text()) c.updater.public_key = *key;

  c.page_scripts = {"/zorvik/shell/core.js",    "/zorvik/shell/deep-link.js", "/zorvik/shell/global-shortcut.js",
                    "/zorvik/shell/process.js", "/zorvik/shell/shell.js",     "/zorvik/shell/updater.js"};
  return c;
}

}  // namespace zorvik::app
