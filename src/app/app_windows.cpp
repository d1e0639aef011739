#include "app/app_windows.h"

#include <cctype>
#include <cstdio>

#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "net/url.h"

namespace zorvik::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank, percent escapes are decoded, a malformed escape stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return unicode::to_valid_utf8(out);
}

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A URL with no authority ("zorvik:summon", "zorvik:/send?text=hi") has no host: its route is
// the path. The URL parser below requires "//" after the scheme, so this form is read here.
std::optional<DeepLink> parse_without_authority(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon))) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return std::nullopt;
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  DeepLink link;
  link.text = std::string(text);
  const auto first = path.find_first_not_of('/');
  link.route = first == std::string_view::npos ? "" : std::string(path.substr(first));
  if (question != std::string_view::npos) link.query = std::string(rest.substr(question + 1));
  return link;
}

void show_and_focus(foundation::AppWindow& window) {
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

std::shared_ptr<foundation::AppWindow> find_window(foundation::AppShell& app, std::string_view label) {
  return app.find_window(label);
}

void summon_overlay(foundation::AppShell& app) {
  auto overlay = find_window(app, kOverlayLabel);
  if (!overlay) return;
  (void)overlay->unminimize();
  (void)overlay->show();
  (void)overlay->set_focus();
}

Result<void> emit_app_event(foundation::AppShell& app, std::string_view event, std::string payload_json) {
  return app.emit(event, std::move(payload_json));
}

bool event_raised_by_shell(std::string_view event) { return foundation::is_shell_event(event); }

bool is_app_deep_link_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = unicode::ascii_lower(url.substr(0, colon));
  return scheme == "zorvik-studio" || scheme == "zorvik";
}

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  if (auto bare = parse_without_authority(text)) return bare;
  const std::string owned(text);
  // A link typed by hand may hold a blank ("send?text=hello world"): it is part of the URL.
  auto url = net::Url::parse(owned, {.any_scheme = true, .no_authority = true, .allow_space = true});
  if (!url) return std::nullopt;
  DeepLink link;
  link.text = owned;
  // The host keeps its letter case: it is read from the text, not from the parser, which
  // may normalise it.
  const auto host = url->part(net::UrlPart::host);
  if (host && !host->empty()) {
    const auto start = owned.find("://");
    link.route = *host;
    if (start != std::string::npos) {
      const auto begin = start + 3;
      const auto end = owned.find_first_of("/?#:", begin);
      const std::string raw_host = owned.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      if (unicode::ascii_lower(raw_host) == unicode::ascii_lower(*host)) link.route = raw_host;
    }
  } else {
    std::string path = url->part(net::UrlPart::path).value_or("");
    const auto first = path.find_first_not_of('/');
    link.route = first == std::string::npos ? "" : path.substr(first);
  }
  link.query = url->part(net::UrlPart::query).value_or("");
  return link;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string key = form_decode(pair.substr(0, eq));
      if (key == name) return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

void handle_deep_link_url(foundation::AppShell& app, const std::string& payload_json) {
  auto payload = parse_json_strict(payload_json);
  if (!payload || !payload->is_array()) return;
  std::vector<DeepLink> links;
  for (const auto& item : *payload) {
    if (!item.is_string()) return;
    auto link = parse_deep_link(item.get<std::string>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  diagnostic_line("deep-link", "callback fired with " + std::to_string(links.size()) + " URL(s)");
  for (const auto& link : links) {
    diagnostic_line("deep-link", "URL: " + link.text);
    diagnostic_line("deep-link", "routing as '" + link.route + "'");
    if (link.route == "summon") {
      summon_overlay(app);
    } else if (link.route == "wizard") {
      // The setup's window is closed once the setup is done: the link makes it again.
      if (auto wizard = app.open_window(kWizardLabel)) {
        (void)wizard->unminimize();
        show_and_focus(*wizard);
      }
    } else if (link.route == "hide") {
      if (auto overlay = find_window(app, kOverlayLabel)) (void)overlay->hide();
    } else if (link.route == "send") {
      const auto text = form_value(link.query, "text");
      if (!text || text->empty()) continue;
      summon_overlay(app);
      // A deep link never carries the owner's authority, whoever opened it.
      Json event = {{"text", *text}, {"source", "deep-link"}, {"ownerAuthenticated", false}};
      (void)emit_app_event(app, kDeepLinkSendEvent, json_text(event));
    } else {
      Json event = {{"route", link.route}, {"url", link.text}};
      (void)emit_app_event(app, kDeepLinkUnknownEvent, json_text(event));
    }
  }
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kShift) text += "shift+";
  if (shortcut.modifiers & kControl) text += "control+";
  if (shortcut.modifiers & kAlt) text += "alt+";
  if (shortcut.modifiers & kSuper) text += "super+";
  return text + shortcut.code;
}

std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  std::size_t pos = 0;
  while (true) {
    const auto plus = text.find('+', pos);
    const std::string token =
        unicode::ascii_lower(text.substr(pos, plus == std::string_view::npos ? text.npos : plus - pos));
    if (plus == std::string_view::npos) {
      if (token == "backslash")
        shortcut.code = "Backslash";
      else if (token == "space")
        shortcut.code = "Space";
      else if (token == "escape")
        shortcut.code = "Escape";
      else if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'z')
        shortcut.code = "Key" + std::string(1, static_cast<char>(token[0] - 32));
      else if (token.size() == 1 && token[0] >= '0' && token[0] <= '9')
        shortcut.code = "Digit" + token;
      else
        return std::nullopt;
      return shortcut;
    }
    if (token == "cmdorctrl" || token == "commandorcontrol" || token == "ctrl" || token == "control") {
      shortcut.modifiers |= kControl;
    } else if (token == "alt" || token == "option") {
      shortcut.modifiers |= kAlt;
    } else if (token == "shift") {
      shortcut.modifiers |= kShift;
    } else if (token == "super" || token == "meta") {
      shortcut.modifiers |= kSuper;
    } else {
      return std::nullopt;
    }
    pos = plus + 1;
  }
}

void handle_global_shortcut(foundation::AppShell& app, const Shortcut& shortcut, ShortcutState state) {
  const std::string text = shortcut_text(shortcut);
  if (text == "shift+control+Escape") {
    // STOP ALL from the keyboard, the same engage as the overlay's button; no window is touched.
    if (state == ShortcutState::released) return;
    (void)foundation::input_halt_engage(
        [&app](std::string_view event, const Json& payload) { return emit_app_event(app, event, json_text(payload)); });
  } else if (text.find("Backslash") != std::string::npos) {
    if (state == ShortcutState::released) return;
    if (auto overlay = find_window(app, kOverlayLabel)) {
      const bool visible = overlay->is_visible().value_or(false);
      const bool focused = overlay->is_focused().value_or(false);
      if (visible && focused) {
        (void)overlay->hide();
      } else {
        (void)overlay->unminimize();
        show_and_focus(*overlay);
      }
    }
    (void)emit_app_event(app, kHotkeySummonEvent, json_quote(text));
  } else if (text.find("Space") != std::string::npos) {
    if (state == ShortcutState::pressed) {
      if (auto overlay = find_window(app, kOverlayLabel)) {
        if (!overlay->is_visible().value_or(false)) show_and_focus(*overlay);
      }
    }
    Json event = {{"phase", state == ShortcutState::pressed ? "pressed" : "released"}, {"shortcut", text}};
    (void)emit_app_event(app, kVoicePushToTalkEvent, json_text(event));
  }
}

void open_wizard_at_route(foundation::AppShell& app, const std::string& route) {
  if (auto wizard = find_window(app, kWizardLabel)) {
    show_and_focus(*wizard);
    (void)emit_app_event(app, kWizardRouteEvent, json_text(Json{{"route", route}}));
  }
  if (auto overlay = find_window(app, kOverlayLabel)) (void)overlay->hide();
}

void on_reopen_wizard(foundation::AppShell& app, const std::string& payload_json) {
  std::string route = "perms";
  if (auto payload = parse_json_strict(payload_json); payload && payload->is_object()) {
    if (auto it = payload->find("route"); it != payload->end() && it->is_string()) route = it->get<std::string>();
  }
  diagnostic_line("overlay", "zorvik:reopen-wizard received, route=" + route);
  if (auto wizard = app.open_window(kWizardLabel)) {
    show_and_focus(*wizard);
    (void)emit_app_event(app, kWizardRouteEvent, json_text(Json{{"route", route}}));
  }
}

void on_tray_click(foundation::AppShell& app, const TrayEvent& event) {
  if (event.kind == TrayEventKind::click && event.button == TrayButton::left && event.state == TrayButtonState::up)
    summon_overlay(app);
}

}  // namespace zorvik::app
