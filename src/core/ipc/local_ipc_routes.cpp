/*
 * Decides what each request gets and builds the answer's bytes. The router checks the credential,
 * then matches method and path together; a match either drives the shell or returns a fixed body,
 * and the rest ends in a 404. JSON answers share one builder, and the formatter wraps a finished
 * response in its HTTP head. The token comparison here also serves the connection handler and the
 * publishing code, so a change to it affects all of them.
 */
#include "core/ipc/local_ipc_routes.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/app_shell.h"

namespace zorvik::ipc {

namespace {

// Names this comparison and its version; used for nothing else.
constexpr std::string_view kTokenCheckLabel = "zorvik-local-ipc-token-v1.0";
static_assert(kTokenCheckLabel.size() == 27);

const foundation::ShellEvent kDeepLinkSendEvent{"zorvik:deep-link-send"};

// A compact JSON object and one line feed; every text fully escaped.
LocalIpcResponse json_response(std::uint16_t status, const OrderedJson& object) {
  return LocalIpcResponse{status, json_text(object) + "\n"};
}

LocalIpcResponse send_text(std::string_view body, IpcShell& shell) {
  auto parsed = parse_json_strict(body);
  // Broken JSON, a value that is not an object and an unusable `text` field all leave this lambda
  // as one error, answered as bad_json with its message.
  auto text = [&]() -> Result<std::string> {
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return fail(tool_error_parse("invalid type: expected an object with the field `text`"));
    return json_field::string(*parsed, "text");
  }();
  if (!text) return json_response(400, OrderedJson{{"error", "bad_json"}, {"message", text.error().message}});
  if (text->empty())
    return json_response(400, OrderedJson{{"error", "empty_text"}, {"message", "`text` must be non-empty"}});

  // The overlay is summoned only after the text has passed every check, so a rejected body does
  // not bring it up.
  shell.summon_overlay();
  // Counts Unicode scalars, not bytes: "é" as one code point is 1, though it takes two bytes in
  // UTF-8. The log gets this count and not the text.
  const std::size_t chars = unicode::count_scalars(*text);
  log_local_ipc(fmt::format("/send received, emitting zorvik:deep-link-send with {} chars", chars));
  const Json payload{{"text", *text}, {"source", "local-ipc"}, {"ownerAuthenticated", false}};
  const bool delivered = shell.emit_app_event(kDeepLinkSendEvent, payload);
  log_local_ipc(fmt::format("emit result: {}", delivered));
  // Success is claimed only for a text that reached the front end.
  if (!delivered) return json_response(503, OrderedJson{{"error", "not_delivered"}});
  return sent_response(chars);
}

// The state is tested first because the text means something only in the token state.
bool holds_valid_token(const PresentedToken& presented, std::string_view expected) {
  return presented.state == PresentedToken::State::token && verify_local_ipc_token(expected, presented.text.view());
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    // The 503 of an undelivered text takes this phrase too.
    default:
      return "Server Error";
  }
}

}  // namespace

LocalIpcResponse bad_request_response() { return json_response(400, OrderedJson{{"error", "bad_request"}}); }
LocalIpcResponse unauthorized_response() { return json_response(401, OrderedJson{{"error", "unauthorized"}}); }
LocalIpcResponse sent_response(std::size_t chars) {
  return json_response(200, OrderedJson{{"ok", true}, {"sent_chars", chars}});
}

// The match is exact, so "/send/" or "/send?x=1" asks for no token, but it matches no route either
// and ends in the 404. A new route that needs the token must be added here as well as in the
// router.
bool local_ipc_path_requires_token(std::string_view path) {
  return path == "/control" || path == "/summon" || path == "/send" || path == "/hide";
}

bool verify_local_ipc_token(std::string_view expected, std::string_view presented) {
  const Sha256Digest a = hmac_sha256(expected, kTokenCheckLabel);
  const Sha256Digest b = hmac_sha256(presented, kTokenCheckLabel);
  // Both tags are 32 bytes whatever the length of the tokens, so the comparison always gets inputs
  // of equal size.
  return constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                             std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

LocalIpcResponse route_local_ipc_request(std::string_view method, std::string_view path, std::string_view body,
                                         const PresentedToken& presented, std::string_view expected_token,
                                         IpcShell& shell) {
  // This comes before the method is looked at, so a POST to "/hide" without a valid token gets
  // 401, and with one 404.
  if (local_ipc_path_requires_token(path) && !holds_valid_token(presented, expected_token))
    return unauthorized_response();
  // Refused even with a valid token; the check above only decides whether the caller sees this 403
  // or a 401.
  if (method == "POST" && path == "/control") {
    return json_response(
        403, OrderedJson{{"ok", false},
                         {"error", "broker_required"},
                         {"message", "Local IPC cannot authorize native control; use the governed tool broker."}});
  }
  if (method == "POST" && path == "/send") return send_text(body, shell);
  if (method == "GET" && path == "/hide") {
    shell.hide_overlay();
    return json_response(200, OrderedJson{{"ok", true}, {"action", "hide"}});
  }
  if (method == "GET" && path == "/health") return LocalIpcResponse{200, "ok\n"};
  if (method == "GET" && path == "/summon") {
    shell.summon_overlay();
    return json_response(200, OrderedJson{{"ok", true}, {"action", "summon"}});
  }
  // Also the answer for a known path with the wrong method. Both strings come from the request and
  // are echoed through the JSON builder, which escapes them.
  return json_response(404, OrderedJson{{"error", "not_found"}, {"method", method}, {"path", path}});
}

// Content-Length is the body's size in bytes, including the line feed that ends it.
std::string format_local_ipc_response(const LocalIpcResponse& response) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      response.status, reason_phrase(response.status), response.body.size(), response.body);
}

}  // namespace zorvik::ipc
