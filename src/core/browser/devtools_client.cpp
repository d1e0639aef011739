#include "core/browser/devtools_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/unicode.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/foundation/outbound_lease.h"
#include "platform/loopback_socket.h"
#include "platform/websocket_client.h"

namespace zorvik::browser {

namespace {

constexpr std::string_view kTargetsPath = "/json/list";
constexpr std::string_view kNoOpenPage = "the automation browser has no open page";
// How often a page whose navigation is being committed is looked at again.
constexpr std::chrono::milliseconds kTransitPoll{50};
// Frames of the page nest its values; deeper ones are read as not JSON and dropped.
constexpr std::size_t kFrameJsonDepth = 512;

// The strict reader has no depth bound of its own: a text nesting deeper than `max_depth` is
// refused before it reaches it.
Result<Json> parse_json_within_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote or a backslash among them, is string content
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return fail(tool_error_parse("nesting deeper than " + std::to_string(max_depth)));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return parse_json_strict(text);
}

Error cdp_error(std::string message) { return tool_error_with_message("cdp_error", std::move(message)); }

enum class WaitEnd { finished, deadline };

// One wait raced against the lease: the stop ends the whole session before the refusal.
Result<WaitEnd> raced_wait(foundation::OutboundLease& lease, platform::Deadline deadline,
                           const std::function<void(std::stop_token)>& work) {
  const auto end = foundation::run_lease_raced(lease, deadline, {}, work);
  if (end.unwatched) return fail(cdp_error("no thread is available to watch the global halt"));
  if (end.lease_ended) {
    end_browser_session();
    return fail(browser_halt_refusal(*end.lease_ended));
  }
  return end.deadline_passed ? WaitEnd::deadline : WaitEnd::finished;
}

platform::Deadline wait_from_now() { return platform::Clock::now() + devtools_wait(); }

// Optional "+", digits only, no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Complete once a head with a usable Content-Length and that many body bytes have arrived.
bool discovery_reply_complete(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const std::string head = unicode::to_valid_utf8(bytes.substr(0, head_end));
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string_view line = std::string_view(head).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (unicode::ascii_lower(unicode::trim_white_space(line.substr(0, colon))) != "content-length") continue;
    const auto length = unsigned_decimal(unicode::trim_white_space(line.substr(colon + 1)));
    if (!length) continue;
    return *length <= bytes.size() && bytes.size() - *length >= head_end + 4;
  }
  return false;
}

Result<std::string> discovery_reply_body(std::string_view bytes) {
  const std::string reply = unicode::to_valid_utf8(bytes);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return fail(cdp_error("malformed DevTools HTTP response"));
  const std::string_view head = std::string_view(reply).substr(0, head_end);
  if (head.size() < 12 || !(head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200")))
    return fail(cdp_error("DevTools endpoint " + std::string(kTargetsPath) + " failed"));
  return reply.substr(head_end + 4);
}

// A page target listed with an empty address: one whose navigation is being committed.
bool lists_page_in_transit(std::string_view body) {
  auto list = parse_json_within_depth(body, kDiscoveryJsonDepth);
  if (!list || !list->is_array()) return false;
  return std::ranges::any_of(*list, [](const Json& target) {
    return target.is_object() && target.value("type", Json()) == "page" && target.value("url", Json()) == "";
  });
}

// The DevTools address "ws://" host ":" port path, the host an IP address as the browser writes
// it: where to connect, the Host header and the request target.
struct PageAddress {
  platform::SocketEndpoint endpoint;
  std::string authority;
  std::string target;
};

std::optional<PageAddress> parse_page_address(std::string_view address) {
  constexpr std::string_view kScheme = "ws://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = address.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1).size() < 2 || authority[close + 1] != ':')
      return std::nullopt;
    host = authority.substr(1, close - 1);
    port_text = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  const auto ip = platform::parse_ip_literal(host);
  const auto port = unsigned_decimal(port_text);
  if (!ip || !port || *port == 0 || *port > 65535 || port_text.starts_with('+')) return std::nullopt;
  return PageAddress{{*ip, static_cast<std::uint16_t>(*port)}, std::string(authority), target};
}

// What a frame says when it is the reply to command 1: the result, or the failure.
std::optional<Result<Json>> reply_of(const platform::WebSocketMessage& message, std::string_view method) {
  if (!message.text) return std::nullopt;
  auto parsed = parse_json_within_depth(message.data, kFrameJsonDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != 1) return std::nullopt;
  if (const auto error = parsed->find("error"); error != parsed->end()) {
    std::string text = "unknown CDP error";
    if (error->is_object()) {
      const auto message_text = error->find("message");
      if (message_text != error->end() && message_text->is_string()) text = message_text->get<std::string>();
    }
    return Result<Json>(fail(cdp_error(std::string(method) + ": " + text)));
  }
  const auto result = parsed->find("result");
  return Result<Json>(result == parsed->end() ? Json(nullptr) : *result);
}

// One GET of the target list; the reply's body.
Result<std::string> read_target_list(foundation::OutboundLease& lease, std::uint16_t port) {
  std::optional<platform::Socket> socket;
  std::optional<Error> failure;
  auto sent = raced_wait(lease, std::nullopt, [&](std::stop_token stop) {
    auto connected = platform::connect_endpoint({*platform::parse_ip_literal("127.0.0.1"), port}, stop);
    if (!connected) {
      failure = cdp_error("connect DevTools: " + connected.error().message());
      return;
    }
    std::stop_callback cut(stop, [&connected] { connected->shutdown_both(); });
    const std::string request = "GET " + std::string(kTargetsPath) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (auto error = connected->write_all(request)) {
      failure = cdp_error("write DevTools request: " + error.message());
      return;
    }
    socket.emplace(std::move(*connected));
  });
  if (!sent) return fail(std::move(sent.error()));
  if (failure) return fail(std::move(*failure));

  std::string bytes;
  bool complete = false;
  auto read = raced_wait(lease, wait_from_now(), [&](std::stop_token stop) {
    std::stop_callback cut(stop, [&socket] { socket->shutdown_both(); });
    std::array<char, kDiscoveryReadSize> buffer;
    for (;;) {
      if (discovery_reply_complete(bytes)) break;
      if (bytes.size() > kDiscoveryReplyLimit) {
        failure = cdp_error("read DevTools response: DevTools response exceeds its bound");
        return;
      }
      auto n = socket->read_some(buffer);
      if (stop.stop_requested()) return;
      if (!n) {
        failure = cdp_error("read DevTools response: " + n.error().message());
        return;
      }
      if (*n == 0) break;
      bytes.append(buffer.data(), *n);
    }
    complete = true;
  });
  if (!read) return fail(std::move(read.error()));
  if (!complete && !failure && *read == WaitEnd::deadline)
    return fail(tool_error_new("timeout", "DevTools endpoint " + std::string(kTargetsPath) + " timed out"));
  if (failure) return fail(std::move(*failure));
  return discovery_reply_body(bytes);
}

}  // namespace

Result<std::string> choose_page_target(std::string_view body) {
  auto list = parse_json_within_depth(body, kDiscoveryJsonDepth);
  if (!list || !list->is_array()) return fail(tool_error_new("no_session", kNoOpenPage));
  for (const auto& target : *list) {
    if (!target.is_object()) continue;
    const auto type = target.find("type");
    const auto url = target.find("url");
    if (type == target.end() || *type != "page" || url == target.end() || !url->is_string()) continue;
    const auto& text = url->get_ref<const std::string&>();
    if (!(text.starts_with("http://") || text.starts_with("https://") || text == "about:blank")) continue;
    const auto address = target.find("webSocketDebuggerUrl");
    if (address == target.end() || !address->is_string()) break;
    return address->get<std::string>();
  }
  return fail(tool_error_new("no_session", kNoOpenPage));
}

Result<std::string> discover_devtools_targets(std::uint16_t port) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  // While a navigation commits, the browser lists its page with an empty address for a moment;
  // the page is read again until it shows one, within one discovery's time.
  const auto deadline = platform::Clock::now() + devtools_wait();
  for (;;) {
    auto body = read_target_list(*lease, port);
    if (!body) return fail(std::move(body.error()));
    auto chosen = choose_page_target(*body);
    if (chosen || !lists_page_in_transit(*body) || platform::Clock::now() >= deadline) return chosen;
    if (const auto stop = foundation::poll_input_halt_watch(*lease, {}, platform::Clock::now() + kTransitPoll)) {
      end_browser_session();
      return fail(browser_halt_refusal(*stop));
    }
  }
}

Result<std::string> session_page_target() {
  auto port = require_browser_session();
  if (!port) return fail(port.error());
  return discover_devtools_targets(*port);
}

Result<Json> cdp_session_call(std::string_view address, std::string_view method, const Json& params) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  const auto page = parse_page_address(address);
  if (!page) return fail(cdp_error("connect: the page's DevTools address is not a ws:// address of this machine"));

  std::optional<platform::WebSocketClient> client;
  std::optional<Error> failure;
  auto connected = raced_wait(*lease, wait_from_now(), [&](std::stop_token stop) {
    auto opened = platform::WebSocketClient::connect(page->endpoint, page->authority, page->target, stop);
    if (stop.stop_requested()) return;
    if (!opened) {
      failure = cdp_error("connect: " + opened.error().message());
      return;
    }
    client.emplace(std::move(*opened));
  });
  if (!connected) return fail(std::move(connected.error()));
  if (!client && !failure) return fail(tool_error_new("timeout", "connecting to the page timed out"));
  if (failure) return fail(std::move(*failure));

  OrderedJson command;
  command["id"] = 1;
  command["method"] = std::string(method);
  command["params"] = params;
  auto sent = raced_wait(*lease, std::nullopt, [&](std::stop_token stop) {
    if (auto error = client->send_text(json_text(command), stop); error && !stop.stop_requested())
      failure = cdp_error("send " + std::string(method) + ": " + error.message());
  });
  if (!sent) return fail(std::move(sent.error()));
  if (failure) return fail(std::move(*failure));

  std::optional<Result<Json>> outcome;
  auto replied = raced_wait(*lease, wait_from_now(), [&](std::stop_token stop) {
    for (;;) {
      auto message = client->read(stop);
      if (stop.stop_requested()) return;
      if (!message) {
        outcome.emplace(fail(cdp_error("read: " + message.error().message())));
        return;
      }
      if (!*message) {
        outcome.emplace(fail(cdp_error(std::string(method) + ": the page closed the connection before replying")));
        return;
      }
      if (auto reply = reply_of(**message, method)) {
        outcome.emplace(std::move(*reply));
        return;
      }
    }
  });
  if (!replied) return fail(std::move(replied.error()));
  if (!outcome) return fail(tool_error_new("timeout", std::string(method) + " timed out"));
  client->close();
  if (const auto reason = foundation::outbound_lease_stop(lease->epoch())) return fail(browser_halt_refusal(*reason));
  return std::move(*outcome);
}

Result<std::string> cdp_runtime_evaluate(std::string_view address, std::string_view expression) {
  const Json params = {
      {"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}};
  auto result = cdp_session_call(address, "Runtime.evaluate", params);
  if (!result) return fail(std::move(result.error()));
  if (result->is_object()) {
    if (const auto details = result->find("exceptionDetails"); details != result->end()) {
      std::string text = "script raised an exception";
      if (details->is_object()) {
        const auto exception = details->find("exception");
        const auto own_text = details->find("text");
        if (exception != details->end() && exception->is_object() && exception->contains("description") &&
            (*exception)["description"].is_string())
          text = (*exception)["description"].get<std::string>();
        else if (own_text != details->end() && own_text->is_string())
          text = own_text->get<std::string>();
      }
      return fail(tool_error_with_message("page_error", std::move(text)));
    }
    if (const auto value = result->find("result"); value != result->end() && value->is_object()) {
      if (const auto inner = value->find("value"); inner != value->end()) {
        if (inner->is_string()) return inner->get<std::string>();
        return json_text(*inner);
      }
    }
  }
  return fail(tool_error_new("page_error", "script returned no value"));
}

}  // namespace zorvik::browser
