/*
 * Runs one browser sign-in, from fresh random values to a filled token record. run_microsoft_oauth
 * takes a loopback port first, since the redirect address carries its number, then opens the
 * browser, accepts one connection and passes its bytes through parse_callback_request and
 * check_callback before the code goes to exchange_code. Errors travel back as Result values, and a
 * failure after the connection has come also shows the browser the fixed failure page. One
 * deadline covers both the wait for the connection and the read from it. The parsing and checking
 * functions keep no state, so they work on plain text without a socket.
 */
#include "core/microsoft/sign_in.h"

#include <array>
#include <atomic>
#include <cstdio>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/service_config.h"
#include "core/launcher/os_handler.h"
#include "core/microsoft/graph.h"
#include "platform/loopback_socket.h"
#include "platform/runtime.h"

namespace zorvik::microsoft {

namespace {

#ifdef ZORVIK_TEST_SEAMS
// Zero means no override, so sign_in_wait falls back to kSignInWait; a negative value has the same
// effect.
std::atomic<std::int64_t> g_wait_ms_for_testing{0};
#endif

std::chrono::milliseconds sign_in_wait() {
#ifdef ZORVIK_TEST_SEAMS
  if (const auto ms = g_wait_ms_for_testing.load(); ms > 0) return std::chrono::milliseconds(ms);
#endif
  return kSignInWait;
}

Error auth_error(std::string message) { return tool_error_with_message("auth", std::move(message)); }

// The text has 4 characters for every 3 bytes, rounded up: 64 bytes give 86 characters and 16 give
// 22. PKCE asks for a verifier of 43 to 128 characters, which 86 meets; a change of the byte count
// must stay in that range.
std::string random_url_text(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  random_bytes(raw);
  std::string text = base64::encode(raw, base64::Form::url_unpadded);
  secure_wipe(raw);
  return text;
}

// Gives 0 to 15 for a digit of either case and -1 for anything else, which decode_callback_value
// tests for before it joins two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Title and card go into the HTML as they are, without escaping, so callers must pass fixed markup
// and no text taken from the request.
std::string page(std::string_view title, std::string_view card) {
  std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                    "</title><style>"
                    "body{background:#0a1118;color:#cdfff0;font:15px ui-sans-serif,system-ui;margin:0;display:flex;"
                    "align-items:center;justify-content:center;min-height:100vh;text-align:center}"
                    ".card{padding:28px 36px;border:1px solid rgba(125,249,255,0.4);border-radius:12px;"
                    "background:rgba(125,249,255,0.05)}"
                    "h1{color:#7df9ff;margin:0 0 10px;font-size:22px}"
                    "p{margin:6px 0;color:#9aa9b3}"
                    "</style></head><body><div class=\"card\">" +
                    std::string(card) + "</div></body></html>";
  return out;
}

// Answers the browser and ends the sending side; a browser that went away changes nothing.
void answer_browser(platform::Socket& connection, const std::string& html) {
  // Content-Length counts the bytes of the UTF-8 page, not its characters; the dash and the check
  // mark of the connected page take three bytes each.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
      "\r\nConnection: close\r\n\r\n";
  (void)connection.write_all(head + html);
  connection.shutdown_write();
}

struct Listener {
  platform::TcpListener socket;
  std::uint16_t port = 0;
};

// Tries the ports in ascending order and keeps the first that binds: with 8200 and 8201 taken it
// gives 8202. A bind failure of whatever cause moves on to the next port, so the error comes only
// after 8299 has failed too.
Result<Listener> bind_callback_listener() {
  for (std::uint32_t port = kFirstCallbackPort; port <= kLastCallbackPort; ++port) {
    auto bound = platform::TcpListener::bind_loopback_port(static_cast<std::uint16_t>(port), 1);
    if (bound) return Listener{std::move(*bound), static_cast<std::uint16_t>(port)};
  }
  return fail(tool_error_io_text("no free port in 8200..8299"));
}

// The browser is the desktop's; it is handed the URL on a task of its own and never waited for.
void open_browser(const std::string& authorize_url) {
  // The URL is captured by copy, because the detached task may outlive the caller's string.
  auto task = platform::spawn_blocking("microsoft-oauth-browser", [authorize_url](std::stop_token) {
    (void)launcher::launch_via_os_handler(launcher::LaunchTarget::url, authorize_url);
  });
  task.detach();
}

// Waits in slices of about half a second. A slice that ends without a connection goes round the
// loop and checks the deadline again, while an accept error ends the sign-in at once.
Result<platform::Socket> accept_callback(platform::TcpListener& listener, platform::Clock::time_point deadline) {
  for (;;) {
    const auto now = platform::Clock::now();
    if (now >= deadline) return fail(tool_error_new("timeout", "OAuth flow timed out. Click Connect to try again."));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast above rounds down, so 0.4 ms left becomes 0; the added millisecond keeps the wait
    // above zero. With 10 s left the slice is 501 ms, with 120 ms left it is 121 ms, so the
    // deadline may be overrun by about a millisecond.
    auto accepted = listener.accept(std::min(left, std::chrono::milliseconds(500)) + std::chrono::milliseconds(1));
    if (!accepted) return fail(tool_error_with_message("io", "accept: " + accepted.error().message()));
    if (*accepted) return std::move(**accepted);
  }
}

// Makes one read call into a buffer of kCallbackReadLimit bytes and cuts the buffer to the count
// read. A connection that stays silent until the deadline gives the same error as no connection at
// all.
Result<std::string> read_callback(platform::Socket& connection, platform::Clock::time_point deadline) {
  std::string bytes(kCallbackReadLimit, '\0');
  auto read = connection.read_some_until(bytes, deadline);
  if (!read) {
    if (read.error() == std::errc::timed_out)
      return fail(tool_error_new("timeout", "OAuth flow timed out. Click Connect to try again."));
    return fail(tool_error_with_message("io", "read: " + read.error().message()));
  }
  bytes.resize(*read);
  return bytes;
}

// What the authorize URL and the token request must agree on. The verifier is the exception: the
// URL carries only its hash.
struct Exchange {
  std::string client_id;
  std::string verifier;
  std::string redirect_uri;
  std::string scope;
};

// The checks run from the outside in: HTTP status, JSON shape, an `error` field, then the access
// token. A caller that gets a value may therefore dereference access_token, but must still expect
// the refresh token, the scope and the lifetime to be absent.
Result<TokenResponse> exchange_code(const Exchange& flow, const std::string& code) {
  std::string body = "client_id=" + form_urlencode(flow.client_id) +
                     "&grant_type=authorization_code&code=" + form_urlencode(code) +
                     "&redirect_uri=" + form_urlencode(flow.redirect_uri) +
                     "&code_verifier=" + form_urlencode(flow.verifier) + "&scope=" + form_urlencode(flow.scope);
  auto answer =
      ZORVIK_TRY(pinned_request_leased("POST", std::string(foundation::kMicrosoftIdentityBase) + "/token",
                                       {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(body), 30));
  if (answer.status >= 400)
    return fail(auth_error("token exchange status=" + std::to_string(answer.status) + ": " +
                           std::string(error_body_excerpt(answer.body))));
  auto parsed = token_response_from_text(answer.body);
  // The answer's text holds the tokens and `parsed` has its own copies, so the text is wiped here,
  // before a failed check can return.
  secure_wipe(answer.body);
  if (!parsed) return fail(tool_error_with_message("parse", "token JSON: " + parsed.error().message));
  if (parsed->error) return fail(auth_error(*parsed->error + ": " + parsed->error_description.value_or("")));
  if (!parsed->access_token) return fail(auth_error("no access_token in response"));
  return std::move(*parsed);
}

// Who the account is; any failure leaves both absent.
void ask_account(const std::string& access_token, StoredTokens& into) {
  auto answer = pinned_request_leased("GET", std::string(foundation::kMicrosoftGraphBase) + "/me",
                                      {{"Authorization", "Bearer " + access_token}}, std::nullopt, 15);
  if (!answer || answer->status >= 400) return;
  auto parsed = parse_json_strict(answer->body);
  if (!parsed || !parsed->is_object()) return;
  auto mail = json_field::optional_string(*parsed, "mail");
  auto principal = json_field::optional_string(*parsed, "userPrincipalName");
  auto name = json_field::optional_string(*parsed, "displayName");
  // These tests ask whether the fields could be read, not whether they hold a value: an account
  // without a mail address passes.
  if (!mail || !principal || !name) return;
  // The mail address is preferred and the principal name stands in for it; with neither, the
  // address stays absent.
  into.account_email = *mail ? std::move(*mail) : std::move(*principal);
  into.account_name = std::move(*name);
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto word : unicode::split_white_space(text)) out.emplace_back(word);
  return out;
}

}  // namespace

#ifdef ZORVIK_TEST_SEAMS
void set_sign_in_wait_for_testing(std::chrono::milliseconds wait) { g_wait_ms_for_testing = wait.count(); }
void reset_sign_in_wait_for_testing() { g_wait_ms_for_testing = 0; }
#endif

std::string sign_in_scope_text(const std::vector<std::string>& extra_scopes) {
  std::vector<std::string> scopes = default_microsoft_scopes();
  for (const auto& extra : extra_scopes) {
    const std::string lowered = unicode::ascii_lower(extra);
    bool present = false;
    // The comparison runs over the growing list, so a repeat within the extra scopes is dropped as
    // well, and the spelling that came first is kept.
    for (const auto& scope : scopes) present = present || unicode::ascii_lower(scope) == lowered;
    if (!present) scopes.push_back(extra);
  }
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

std::string decode_callback_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    // Only a bare plus becomes a blank; a real plus arrives as "%2B" and is decoded in the next
    // branch.
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%') {
      // The difference counts the percent sign itself, so less than 3 means fewer than two
      // characters follow: "ab%4" gives "ab".
      if (value.size() - i < 3) break;
      const int high = hex_value(value[i + 1]);
      const int low = hex_value(value[i + 2]);
      // The escape is one character of U+0000..U+00FF, not a byte of a UTF-8 sequence.
      if (high >= 0 && low >= 0) unicode::append_utf8(out, static_cast<char32_t>(high * 16 + low));
      // All three characters are passed over even when nothing was added: "%zz1" gives "1".
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

Result<CallbackParams> parse_callback_request(std::string_view bytes) {
  // The views taken below point into this copy or into `words`, so both must live until the
  // parameters are filled.
  const std::string text = unicode::to_valid_utf8(bytes);
  const auto line_end = text.find("\r\n");
  if (line_end == std::string::npos) return fail(tool_error_new("parse", "no request line"));
  const auto words = unicode::split_white_space(std::string_view(text).substr(0, line_end));
  // For "GET /oauth/callback?code=a HTTP/1.1" this is the middle word. A line of one word gives an
  // empty target and so no parameters, which check_callback then refuses.
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  const auto question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  CallbackParams params;
  std::size_t start = 0;
  // After the last piece `start` is one past the size, which ends the loop: for "code=a&state=b",
  // 14 characters long, it goes 0, 7, 15. An empty query makes one pass with an empty piece,
  // skipped for want of "=".
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    std::optional<std::string>* into = key == "code"                ? &params.code
                                       : key == "state"             ? &params.state
                                       : key == "error"             ? &params.error
                                       : key == "error_description" ? &params.error_description
                                                                    : nullptr;
    // The value runs from the first "=", so later ones stay in it. When a key is repeated, the
    // last value wins.
    if (into != nullptr) *into = decode_callback_value(piece.substr(eq + 1));
  }
  return params;
}

// Looks at the error first, then the code, then the state, so a callback with none of them is
// reported as lacking the code.
Result<std::string> check_callback(const CallbackParams& params, std::string_view expected_state) {
  const auto state_error = [&]() -> Error {
    if (!params.state) return tool_error_new("parse", "no `state` in callback");
    return auth_error("state mismatch (CSRF check failed): got=" + *params.state +
                      " expected=" + std::string(expected_state));
  };
  // Any local process may reach the port first: its error is believed only with the state.
  if (params.error) {
    if (params.state && *params.state == expected_state)
      return fail(auth_error(*params.error + ": " +
                             std::string(unicode::take_scalars(params.error_description.value_or(""), 400))));
    // An error without the expected state is reported as a state problem, and its own error text
    // is dropped.
    return fail(state_error());
  }
  if (!params.code) return fail(tool_error_new("parse", "no `code` in callback"));
  if (!params.state || *params.state != expected_state) return fail(state_error());
  return *params.code;
}

std::string connected_page() {
  return page("Quillmere — connected",
              "<h1>✓ Microsoft account connected</h1><p>You can close this tab and return to Quillmere.</p>"
              "<p style=\"font-size:11px;opacity:0.6\">Window will close itself in 3 seconds.</p>"
              "<script>setTimeout(function(){window.close()},3000)</script>");
}

std::string failed_page() {
  return page("Quillmere — sign-in did not complete",
              "<p>Microsoft sign-in did not complete. Return to Quillmere and try again.</p>");
}

Result<StoredTokens> run_microsoft_oauth(const std::vector<std::string>& extra_scopes) {
  Exchange flow;
  flow.client_id = effective_microsoft_client_id().id;
  // Tested before a port is taken or a browser opened, so an unusable ID ends the flow without
  // side effects.
  if (!is_guid(flow.client_id)) return fail(tool_error_new("config_missing", kConfigMissingMessage));

  flow.verifier = random_url_text(64);
  // The challenge hashes the verifier's text, not the raw random bytes behind it. The service
  // repeats this hash on the verifier sent with the code, which shows that both requests belong to
  // one flow.
  const Sha256Digest digest = sha256(flow.verifier);
  const std::string challenge = base64::encode(digest, base64::Form::url_unpadded);
  const std::string state = random_url_text(16);

  // Must come before the browser is opened, or a quick redirect could find nobody listening.
  auto listener = ZORVIK_TRY(bind_callback_listener());
  flow.redirect_uri = "http://localhost:" + std::to_string(listener.port) + "/oauth/callback";
  flow.scope = sign_in_scope_text(extra_scopes);

  const std::string authorize_url =
      std::string(foundation::kMicrosoftIdentityBase) + "/authorize?client_id=" + form_urlencode(flow.client_id) +
      "&response_type=code&redirect_uri=" + form_urlencode(flow.redirect_uri) +
      "&response_mode=query&scope=" + form_urlencode(flow.scope) + "&state=" + form_urlencode(state) +
      "&code_challenge=" + form_urlencode(challenge) + "&code_challenge_method=S256";
  open_browser(authorize_url);
  // Logs the redirect address rather than the authorize URL, which carries the state.
  std::fprintf(stderr, "[microsoft-oauth] opened browser for %s\n", flow.redirect_uri.c_str());

  // Accept and read share this deadline: with the 300 s wait, a connection that comes after 290 s
  // has 10 s left to send its request.
  const auto deadline = platform::Clock::now() + sign_in_wait();
  auto connection = ZORVIK_TRY(accept_callback(listener.socket, deadline));
  // One connection per sign-in: nobody else may reach the port once it has come.
  listener.socket.close();

  // Shows the page that fits the outcome and passes the outcome on. Failures after the connection
  // go through it; success is answered directly below, before the record is complete.
  const auto finish = [&](Result<StoredTokens> outcome) {
    answer_browser(connection, outcome ? connected_page() : failed_page());
    return outcome;
  };
  auto bytes = read_callback(connection, deadline);
  if (!bytes) return finish(std::unexpected(bytes.error()));
  auto params = parse_callback_request(*bytes);
  secure_wipe(*bytes);
  if (!params) return finish(std::unexpected(params.error()));
  auto code = check_callback(*params, state);
  if (!code) return finish(std::unexpected(code.error()));

  auto answer = exchange_code(flow, *code);
  // The code and the verifier are wiped before the answer is tested, so a failed exchange clears
  // them too.
  secure_wipe(*code);
  secure_wipe(flow.verifier);
  if (!answer) return finish(std::unexpected(answer.error()));
  // Sent before the account is asked who it is, so a slow answer there does not hold up the tab.
  answer_browser(connection, connected_page());

  // Taken before the account query, so the time spent on that query does not push the expiry
  // later.
  const std::uint64_t exchanged = unix_now_secs();
  StoredTokens tokens;
  tokens.access_token = std::move(*answer->access_token);
  tokens.refresh_token = answer->refresh_token ? std::move(*answer->refresh_token) : std::string();
  // An answer without a lifetime counts as one hour: exchanged at 1000, it expires at 4600.
  tokens.expires_at = exchanged + answer->expires_in.value_or(3600);
  ask_account(tokens.access_token, tokens);
  // OAuth lets the service leave out the scope when it granted just what was asked, so the
  // requested text stands in.
  tokens.granted_scopes = words_of(answer->scope ? *answer->scope : flow.scope);
  tokens.created_at = unix_now_secs();
  tokens.updated_at = tokens.created_at;
  return tokens;
}

}  // namespace zorvik::microsoft
