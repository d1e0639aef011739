/*
 * Carries JSON-RPC messages to an MCP server over HTTP on one of two roads: HTTP/1.1 written by
 * hand to a registered loopback port, or the web layer's bounded request to a public HTTPS
 * address. McpSession::open picks the road from the entry's transport, resolves the credential and
 * performs the handshake; request then sends one message and reads its reply, and close ends the
 * server's session. Both roads give back an Exchange, whose body read_mcp_reply takes as plain
 * JSON or as an event stream. A session keeps a pointer to the caller's outbound lease, so the
 * lease must outlive it; the lease is checked before and after exchanges so that a stop takes
 * effect between them.
 */
#include "core/mcp/transport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/service_config.h"
#include "core/mcp/loopback.h"
#include "core/toolkit/nothing_started.h"
#include "core/web/outbound_url.h"
#include "core/web/pinned_exchange.h"
#include "platform/loopback_socket.h"
#include "platform/socket_owner.h"

namespace zorvik::mcp {

namespace {

// Applied separately to the connect, the write and the whole read of one exchange; three times
// this, 90 seconds, is the backstop over them together.
constexpr std::chrono::milliseconds kLoopbackLimit{30'000};
// Zero means no override. Atomic because it may be set while another thread starts an exchange.
std::atomic<std::int64_t> loopback_limit_override_ms{0};

// An exchange calls this once and keeps the answer, so its phases share one limit even if the
// override changes meanwhile.
std::chrono::milliseconds loopback_limit() {
  const auto shortened = loopback_limit_override_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kLoopbackLimit;
}

constexpr std::chrono::seconds kHttpsDeadline{30};
constexpr std::uint64_t kMaxHeaders = 32;
// Bounds a request's headers on both roads, and on the loopback road also a response head or a
// trailer line that has not ended yet.
constexpr std::uint64_t kMaxHeaderBytes = 32'768;
constexpr std::size_t kMaxChunkLineBytes = 4'096;
// Both forms are offered because a server may answer a POST with either; read_mcp_reply tells them
// apart by the response's content type.
constexpr std::string_view kAccept = "application/json, text/event-stream";

// Shared by the sessions of the whole process, so two sessions running at once do not draw the
// same id.
std::atomic<std::uint64_t> request_counter{1};

Error transport_error(std::string message) {
  return tool_error_with_message(mcp_code::transport_failed, std::move(message));
}
Error auth_error(std::string message) {
  return tool_error_with_message(mcp_code::auth_resolution_failed, std::move(message));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

// The whole range counts, since a notification is commonly answered with 202 and no body rather
// than 200.
bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// A session id is echoed into every later request's header block, written by hand on the
// loopback road: only visible ASCII may pass.
bool is_valid_session_id(std::string_view id) {
  // A server that keeps no session state sends no header at all; an empty value is refused rather
  // than taken to mean that.
  if (id.empty() || id.size() > kMaxSessionIdBytes) return false;
  for (const char c : id) {
    // Read as unsigned so the range test works on byte values: 0xE9 is 233 and fails the upper
    // end. Space (0x20), CR (0x0D) and LF (0x0A) fail the lower end, so an id cannot end its
    // header line and begin another.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

Result<std::string> encode_message(const Json& message) {
  auto text = json_text_strict(message);
  if (!text) return fail(transport_error("encode JSON-RPC request: " + text.error().message));
  return std::move(*text);
}

// The caller draws the id and keeps it, because the same number must later be given to the reader
// to find the reply in a stream.
Result<std::string> request_body(std::uint64_t id, std::string_view method, const Json& params) {
  Json message = Json::object();  // keys in byte order: id, jsonrpc, method, params
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  return encode_message(message);
}

// Serves plain JSON bodies and the data of stream events alike. The encoding is checked first so
// that bad bytes are reported as such and not as a JSON error.
Result<Json> body_to_json(std::string_view body) {
  if (!unicode::is_valid_utf8(body)) return fail(transport_error("non-utf8 response: invalid UTF-8 sequence"));
  auto value = parse_json_strict(body);
  if (!value) return fail(transport_error("invalid JSON response: " + value.error().message));
  return std::move(*value);
}

// The id must be an integer: "7" and 7.0 do not answer request 7.
bool is_reply_to(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer() || it->is_number_float()) return false;
  // Signed and unsigned storage are compared apart. A negative id is ruled out before the cast,
  // which would otherwise turn -1 into 18446744073709551615.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() != id) return false;
  } else if (it->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(it->get<std::int64_t>()) != id) {
    return false;
  }
  // A server may send requests of its own on the stream, and their ids can coincide with ours;
  // those carry a method but neither result nor error, so they are passed over.
  return message.contains("result") || message.contains("error");
}

// A prefix test, so that parameters such as "; charset=utf-8" do not matter. Without a content
// type the body is read as plain JSON.
bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string lower = unicode::ascii_lower(unicode::trim_white_space(*content_type));
  return lower.starts_with("text/event-stream");
}

// The reply among one event's data: a message, or a batch of them.
std::optional<Json> reply_in(Json message, std::uint64_t id) {
  if (is_reply_to(message, id)) return message;
  // In a batch the first matching element is moved out and the others are dropped with the array.
  if (message.is_array())
    for (Json& element : message)
      if (is_reply_to(element, id)) return std::move(element);
  return std::nullopt;
}

// The reply among the complete events of `body` from `at` on: the reply, nothing yet (`at` then
// names where the first incomplete event begins), or an event that is no JSON. While more may
// come, a line ending at the body's last byte with a CR waits: its LF may be on the way.
Result<std::optional<Json>> scan_event_stream(std::string_view body, std::uint64_t id, std::size_t& at,
                                              bool more_may_come) {
  // The collected data lives only for this call. A scan that stops in mid-event must therefore
  // start again at that event's first line, which is why `at` goes back to event_start and not to
  // pos.
  std::string data;
  bool has_data = false;
  std::size_t event_start = at;
  std::size_t pos = at;
  while (pos < body.size()) {
    // Lines end at CR LF, LF or CR; a last line without its end belongs to no complete event.
    const std::size_t end = body.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) break;
    // Taking the CR now would leave an LF arriving next to be read as an empty line of its own,
    // which would close the event before its remaining data lines came.
    if (more_may_come && body[end] == '\r' && end + 1 == body.size()) break;
    const std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (body[end] == '\r' && pos < body.size() && body[pos] == '\n') ++pos;
    // An empty line closes the event. One that carried no data field, such as a lone event name,
    // yields no message and is skipped.
    if (line.empty()) {
      if (has_data) {
        // Each data line was stored with a newline after it; the last one is not part of the data.
        // The lines "data: {" and "data: }" thus give "{", a newline and "}".
        if (!data.empty() && data.back() == '\n') data.pop_back();
        // Data that is not JSON ends the scan with an error, even if a good reply might follow it.
        auto message = ZORVIK_TRY(body_to_json(data));
        if (auto reply = reply_in(std::move(message), id)) return std::optional<Json>(std::move(*reply));
        data.clear();
        has_data = false;
      }
      // Everything before this point has been dealt with, so a later scan may start here.
      event_start = pos;
      continue;
    }
    if (line.front() == ':') continue;  // a comment, often a keep-alive
    // A line without a colon is a field name with an empty value: substr up to npos takes the
    // whole line as the field.
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // One space after the colon belongs to the syntax; further spaces are data and stay.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      data.append(value);
      data.push_back('\n');
      has_data = true;
    }
  }
  // For example, after "data: {}", two newlines and the beginning of a second event, `at` becomes
  // 10: eight characters and two line ends are finished, and the next scan reads the second event
  // from its start.
  at = event_start;
  return std::optional<Json>();
}

// Here the body is complete, so the scan is told that nothing more comes and a CR at its very end
// counts as a line ending.
Result<Json> reply_from_event_stream(std::string_view body, std::uint64_t id) {
  std::size_t at = 0;
  auto reply = ZORVIK_TRY(scan_event_stream(body, id, at, false));
  if (reply) return std::move(*reply);
  return fail(transport_error("MCP response stream ended without a reply to request " + std::to_string(id)));
}

// ---- the loopback road ----------------------------------------------------------------------

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  // Reads the size in base 16 and ignores extensions after a semicolon: "1A;name=x" is 26.
  if (!unicode::is_valid_utf8(line)) return std::nullopt;
  if (const auto semicolon = line.find(';'); semicolon != std::string_view::npos) line = line.substr(0, semicolon);
  line = unicode::trim_white_space(line);
  // from_chars accepts no plus sign, so a single leading one is dropped here.
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  // The whole text must be digits: "0x1A" stops after its 0 and is refused, and a value over 64
  // bits comes back as an error.
  if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return size;
}

// content_length is optional so that a declared length of 0, a finished empty body, differs from
// no declaration, where the framing is chosen otherwise.
struct StatusAndHeaders {
  std::uint16_t status = 0;
  bool chunked = false;
  std::optional<std::string> content_type;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> content_length;
};

Result<StatusAndHeaders> read_header_block(std::string_view block) {
  // The views in `lines` point into this copy, so it must live until the values have been copied
  // into the result.
  const std::string text = unicode::to_valid_utf8(block);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // Lines are split at LF and a CR before it is dropped, so lines ended by a bare LF inside the
    // block are read as well.
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const Error invalid_status = transport_error("loopback MCP response status line was invalid");
  if (lines.empty()) return fail(invalid_status);
  // The status is the second word, 200 in "HTTP/1.1 200 OK"; the reason phrase may be missing.
  const auto fields = unicode::split_white_space(lines.front());
  if (fields.size() < 2) return fail(invalid_status);
  unsigned status = 0;
  const std::string_view code = fields[1];
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The range is checked before the value is narrowed to 16 bits, where 65736 would turn into 200.
  if (error != std::errc() || end != code.data() + code.size() || status > 65535) return fail(invalid_status);
  StatusAndHeaders out;
  out.status = static_cast<std::uint16_t>(status);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string lower = unicode::ascii_lower(lines[i]);
    // The word is looked for anywhere in the value and without regard to case, so it is also found
    // in a list of codings.
    if (lower.size() >= 18 && lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
      out.chunked = true;
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = unicode::ascii_lower(lines[i].substr(0, colon));
    const std::string value(unicode::trim_white_space(lines[i].substr(colon + 1)));
    // The first occurrence of a content type or session id counts; later ones are ignored.
    if (name == "content-type" && !out.content_type) out.content_type = value;
    if (name == "mcp-session-id" && !out.session_id) out.session_id = value;
    // The length decides where the body ends, so it must be plain digits, and a repeated header
    // must agree: 5 and 5 pass, 5 and 6 are refused.
    if (name == "content-length") {
      std::uint64_t length = 0;
      const auto [at, wrong] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || wrong != std::errc() || at != value.data() + value.size() ||
          (out.content_length && *out.content_length != length))
        return fail(transport_error("loopback MCP response Content-Length was invalid"));
      out.content_length = length;
    }
  }
  return out;
}

// One loopback response read as its bytes arrive. It is complete when its own framing says so
// (the chunked body's last chunk and trailers, or its Content-Length), or, for an event stream,
// once the reply to the request has arrived; only a response with neither ends where the server
// closes the connection. Servers keep connections open whatever the client asks, so waiting
// for the close would add the server's idle time to every exchange.
class LoopbackReader {
 public:
  // Without a reply id an event stream is not searched while it arrives, and only the framing or
  // the close ends the response.
  explicit LoopbackReader(std::optional<std::uint64_t> reply_id) : reply_id_(reply_id) {}

  // The bytes that arrived next; a response that can no longer be read fails at once.
  Result<void> add(std::string_view bytes) {
    // raw_ grows only here, before any step runs; the views that the steps take into it stay valid
    // until the next call.
    raw_.append(bytes);
    // Marks where this call's body bytes begin, so the search for a line break does not go over
    // the earlier body again.
    const std::size_t body_before = body_.size();
    // One piece can hold the head, a chunk size and its data, so steps run until one moves neither
    // the phase nor the position, meaning it needs more bytes. A step that does go on consumes
    // input, so the loop ends.
    for (;;) {
      const Phase before = phase_;
      const std::size_t at = pos_;
      ZORVIK_TRY(step());
      if (phase_ == before && pos_ == at) break;
    }
    // An event ends at a line break: bytes without one complete no event.
    const bool new_line = std::string_view(body_).substr(body_before).find_first_of("\r\n") != std::string_view::npos;
    // The content type is known only once the head has been read. The scan starts at event_at_ and
    // moves it on, so finished events are not parsed twice.
    if (!complete_ && new_line && is_event_stream(head_.content_type) && reply_id_ && phase_ != Phase::head) {
      auto reply = scan_event_stream(body_, *reply_id_, event_at_, phase_ != Phase::done);
      // An event that is no JSON ends the reading too: the reply is read (and refused) as it stands.
      complete_ = !reply || reply->has_value();
    }
    // The end of the framing completes the response whatever the scan found; a stream without the
    // reply is then reported by reply_from_event_stream.
    if (phase_ == Phase::done) complete_ = true;
    return {};
  }

  bool complete() const { return complete_; }

  // The response, once complete or once the server closed the connection.
  Result<LoopbackResponse> finish(bool closed) {
    // The body and header strings are moved out of the reader, so this is to be called once, after
    // the last add.
    if (phase_ == Phase::head) return fail(transport_error("loopback MCP response had no header terminator"));
    // A close is the regular end for until_close. It is also accepted among the trailers, since
    // the zero-size chunk before them has already ended the data.
    if (!complete_ && closed) {
      if (phase_ == Phase::chunk_size || phase_ == Phase::chunk_end)
        return fail(transport_error("malformed chunked body"));
      if (phase_ == Phase::chunk_data) return fail(transport_error("truncated chunked body"));
      if (phase_ == Phase::until_length) return fail(transport_error("loopback MCP response body was cut short"));
    }
    return LoopbackResponse{head_.status, std::move(head_.content_type), std::move(head_.session_id), std::move(body_)};
  }

 private:
  // A chunked body goes round chunk_size, chunk_data and chunk_end until a size of 0 leads to
  // trailers and then done. until_length ends in done by count; until_close stays until the
  // connection ends.
  enum class Phase { head, chunk_size, chunk_data, chunk_end, trailers, until_length, until_close, done };

  // One step of the framing over the bytes not yet read; nothing changes while it needs more.
  Result<void> step() {
    const std::string_view rest = std::string_view(raw_).substr(pos_);
    switch (phase_) {
      case Phase::head: {
        const std::size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // Without this bound a server could send header bytes without end and have them held. It
          // applies while the blank line is still missing.
          if (rest.size() > kMaxHeaderBytes)
            return fail(transport_error("loopback MCP response headers exceeded their bound"));
          return {};
        }
        head_ = ZORVIK_TRY(read_header_block(rest.substr(0, end)));
        // The request and its credential were meant for this one endpoint, so no other address is
        // tried on the server's word.
        if (head_.status >= 300 && head_.status <= 399)
          return fail(transport_error("loopback MCP endpoint answered with a redirect; redirects are not followed"));
        // Steps over the head and its four-byte end. The framing is then chosen in a fixed order:
        // statuses without a body, chunked, declared length, close. When both headers are present
        // chunked wins, as HTTP requires.
        pos_ += end + 4;
        // These answers have no body, whatever their headers say.
        if (head_.status < 200 || head_.status == 204 || head_.status == 304)
          phase_ = Phase::done;
        else if (head_.chunked)
          phase_ = Phase::chunk_size;
        else if (head_.content_length)
          phase_ = *head_.content_length == 0 ? Phase::done : Phase::until_length;
        else
          phase_ = Phase::until_close;
        // Counts down the body for until_length. A chunked body overwrites it with each chunk's
        // size.
        left_ = head_.content_length.value_or(0);
        // A length past the bound is refused before any of its body is held.
        if (phase_ == Phase::until_length && left_ > kLoopbackBodyBound) return fail(body_bound_error());
        return {};
      }
      case Phase::chunk_size: {
        // next_line consumes the line when it has one, so a size line is parsed once.
        const auto line = ZORVIK_TRY(next_line(rest, kMaxChunkLineBytes, "malformed chunk size"));
        if (!line) return {};
        const auto size = parse_chunk_size(*line);
        if (!size) return fail(transport_error("malformed chunk size"));
        // The declared size is not held against the body bound here; append_body refuses the data
        // itself once it would pass the bound.
        left_ = *size;
        phase_ = *size == 0 ? Phase::trailers : Phase::chunk_data;
        return {};
      }
      case Phase::chunk_data:
      case Phase::until_length: {
        // The smaller value is taken in 64 bits, and it is no larger than rest.size(), so the cast
        // loses nothing. With 10 bytes left and 4 arrived, 4 are taken and 6 remain for the next
        // piece.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        // Both phases are entered with a nonzero count, so zero here means that no bytes are
        // waiting.
        if (take == 0) return {};
        ZORVIK_TRY(append_body(rest.substr(0, take)));
        left_ -= take;
        // A finished chunk still has its CRLF to come, while a finished Content-Length is the end
        // of the response.
        if (left_ == 0) phase_ = phase_ == Phase::chunk_data ? Phase::chunk_end : Phase::done;
        return {};
      }
      case Phase::chunk_end:
        // Waits for both bytes, so that a CR arriving alone is not taken for a malformed end.
        if (rest.size() < 2) return {};
        if (!rest.starts_with("\r\n")) return fail(transport_error("malformed chunked body"));
        pos_ += 2;
        phase_ = Phase::chunk_size;
        return {};
      case Phase::trailers: {
        // Trailer lines are consumed and dropped; the empty one ends the response.
        const auto line = ZORVIK_TRY(next_line(rest, kMaxHeaderBytes, "malformed chunked body"));
        if (line && line->empty()) phase_ = Phase::done;
        return {};
      }
      case Phase::until_close:
        // Takes whatever has arrived. With nothing waiting the position stays put, which ends the
        // loop in add.
        ZORVIK_TRY(append_body(rest));
        return {};
      case Phase::done:
        return {};
    }
    return {};
  }

  static Error body_bound_error() { return transport_error("loopback MCP response body exceeded its bound"); }

  // The body grows only within its bound, checked as each piece arrives: a server that keeps
  // sending is refused at the bound, not when it stops.
  Result<void> append_body(std::string_view piece) {
    // Compared by subtraction so that no sum can overflow. body_ is never larger than the bound,
    // so the difference cannot wrap; a body of exactly the bound is accepted.
    if (piece.size() > kLoopbackBodyBound - body_.size()) return fail(body_bound_error());
    body_.append(piece);
    // The framing position moves together with the body, so callers must not advance it again.
    pos_ += piece.size();
    return {};
  }

  // The next CRLF-ended line of the framing, consumed; none while it has not all arrived, and
  // `malformed` once more than `bound` bytes came without its end.
  Result<std::optional<std::string_view>> next_line(std::string_view rest, std::size_t bound,
                                                    std::string_view malformed) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      if (rest.size() > bound) return fail(transport_error(std::string(malformed)));
      return std::optional<std::string_view>();
    }
    // Moves past the line and its CRLF. The returned view points into raw_ and must be used before
    // more bytes are added.
    pos_ += end + 2;
    return std::optional<std::string_view>(rest.substr(0, end));
  }

  std::optional<std::uint64_t> reply_id_;
  // The received bytes, framing included. They are not trimmed as they are consumed; pos_ marks
  // how far the steps have come.
  std::string raw_;
  std::size_t pos_ = 0;
  Phase phase_ = Phase::head;
  StatusAndHeaders head_;
  std::uint64_t left_ = 0;
  // The body with its chunk framing removed. Event offsets refer to this string, not to raw_.
  std::string body_;
  // Where the first event not yet complete begins in body_.
  std::size_t event_at_ = 0;
  // Once true it stays true: add evaluates the stream only while it is false.
  bool complete_ = false;
};

// Filled by McpSession::open for one road: endpoint and target for loopback, url for HTTPS. The
// endpoint is what gets connected to, while the target supplies the path and the Host text.
struct Road {
  bool loopback = false;
  std::string server_name;
  // loopback
  platform::SocketEndpoint endpoint;
  LoopbackMcpTarget target;
  // HTTPS
  std::string url;
};

// The common shape of an answer, so the session code need not know which road brought it.
struct Exchange {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> session_id;
  std::string body;
};

// The underscore is there because delete is a keyword.
enum class Verb { post, delete_ };

Error runtime_unwatched() {
  return tool_error_new("runtime_failed", "no thread is available to watch the emergency stop");
}

// Builds the complete request as one string. The headers are written out as they are, so they must
// already have passed the validation in Wire::send.
std::string request_bytes(const Road& road, Verb verb, const web::HeaderList& headers, std::string_view body) {
  std::string out = verb == Verb::post ? "POST " : "DELETE ";
  out += road.target.path;
  out += " HTTP/1.1\r\nHost: ";
  out += loopback_host_text(road.target);
  if (verb == Verb::post) {
    out += "\r\nContent-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
  }
  out += "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) {
    // These three are written above from the actual target and body. A second copy from the
    // registered entry's headers could contradict them and leave the server to choose.
    if (ascii_iequals(name, "host") || ascii_iequals(name, "content-length") || ascii_iequals(name, "connection"))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// One exchange on a connection of its own; `reply_id` names the request whose reply ends an event
// stream. A failure before the first byte of the request was written says nothing was started.
Result<LoopbackResponse> loopback_round_trip(const Road& road, foundation::OutboundLease& lease, std::string_view bytes,
                                             std::optional<std::uint64_t> reply_id) {
  const auto limit = loopback_limit();
  const std::string port = std::to_string(road.endpoint.port);
  // The reader and the flags below live outside the raced function, because the outcome is judged
  // after it has returned.
  LoopbackReader reader(reply_id);
  std::size_t received = 0;
  bool closed = false;
  // Tells whether bytes of the request may have left, which decides if a stop can still be
  // reported as nothing started.
  std::atomic<bool> writing = false;
  std::optional<Error> failure;
  // One race per exchange: the stop (or the backstop deadline past all three limits) ends the
  // connect, or shuts a blocked write or read down at once. Each phase keeps its own limit.
  const auto end =
      foundation::run_lease_raced(lease, platform::Clock::now() + 3 * limit, {}, [&](std::stop_token stop) {
        auto socket = platform::connect_endpoint(road.endpoint, stop, platform::Clock::now() + limit);
        if (!socket) {
          if (socket.error() == std::errc::timed_out)
            failure = transport_error("loopback MCP connect timed out");
          else if (socket.error() == std::errc::connection_refused)
            failure = transport_error("no process is listening on loopback port " + port +
                                      "; start the MCP server and retry");
          else
            failure = transport_error("loopback MCP connect failed: " + socket.error().message());
          // The connection was not made, so the caller may be told that the server has received
          // nothing.
          failure = toolkit::nothing_started(std::move(*failure));
          return;
        }
        // Declared after the socket and so destroyed before it; the destructor also waits for a
        // callback running on another thread, so the shutdown cannot touch a socket that is gone.
        // If the stop came already, the callback runs at once.
        std::stop_callback cut(stop, [&] { socket->shutdown_both(); });
        // The binding pins an address and a port, not a process: while the owner's server is down,
        // another local user may listen there. Nothing is sent to a listener that is not the owner's.
        const auto owner = platform::loopback_peer_owner(*socket);
        // An owner that cannot be determined is treated like a wrong one: the request, which may
        // carry a credential, is not sent.
        if (!owner) {
          failure =
              toolkit::nothing_started(transport_error("could not tell who runs the loopback MCP server on port " +
                                                       port + " (" + owner.error().message() + "); nothing was sent"));
          return;
        }
        if (*owner != platform::effective_user_id()) {
          failure = toolkit::nothing_started(
              transport_error("the loopback MCP server on port " + port + " runs as another user; nothing was sent"));
          return;
        }
        socket->set_send_timeout(limit);
        // Set before the write and not after it, because a write that fails halfway may already
        // have delivered part of the request.
        writing = true;
        if (const auto written = socket->write_all(bytes)) {
          // A send timeout on a socket shows up as "resource temporarily unavailable", so both
          // codes are reported as a timeout.
          const bool timed_out =
              written == std::errc::timed_out || written == std::errc::resource_unavailable_try_again;
          failure = transport_error(timed_out ? "loopback MCP write timed out"
                                              : "loopback MCP write failed: " + written.message());
          return;
        }
        // One deadline for the whole response, so a server that sends a byte now and then does not
        // gain new time with each.
        const auto deadline = platform::Clock::now() + limit;
        std::string piece(kLoopbackReadSize, '\0');
        while (!reader.complete()) {
          const auto got = socket->read_some_until(piece, deadline);
          if (!got) {
            failure = transport_error(got.error() == std::errc::timed_out
                                          ? "loopback MCP read timed out"
                                          : "loopback MCP read failed: " + got.error().message());
            return;
          }
          // Zero bytes means the server closed the connection; finish decides whether the response
          // was whole by then.
          if (*got == 0) {
            closed = true;
            return;
          }
          received += *got;
          // Counts what came over the wire, framing included. The reader's own bound covers just
          // the body, so without this one tiny chunks or long trailers could add up unseen.
          if (received > kLoopbackRawBound) {
            failure = transport_error("loopback MCP response exceeded its bound");
            return;
          }
          if (auto added = reader.add(std::string_view(piece.data(), *got)); !added) {
            failure = std::move(added.error());
            return;
          }
        }
      });
  // The order of these checks matters. The stop shuts the socket down, which makes a blocked read
  // or write fail with an error of its own; asking about the lease first reports the stop and not
  // that side effect.
  if (end.unwatched) return fail(toolkit::nothing_started(runtime_unwatched()));
  if (end.lease_ended) {
    Error stopped = foundation::outbound_stop_error(*end.lease_ended);
    return fail(writing ? std::move(stopped) : toolkit::nothing_started(std::move(stopped)));
  }
  if (failure) return fail(std::move(*failure));
  // Reached when the backstop passed but the function recorded no failure of its own.
  if (end.deadline_passed) return fail(transport_error("loopback MCP read timed out"));
  return reader.finish(closed);
}

Result<Exchange> loopback_exchange(const Road& road, foundation::OutboundLease& lease, Verb verb,
                                   const web::HeaderList& headers, std::string_view body,
                                   std::optional<std::uint64_t> reply_id) {
  auto response = ZORVIK_TRY(loopback_round_trip(road, lease, request_bytes(road, verb, headers, body), reply_id));
  // A stop that engaged while the answer was being read discards the answer.
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  return Exchange{response.status, std::move(response.content_type), std::move(response.session_id),
                  std::move(response.body)};
}

// ---- the HTTPS road -------------------------------------------------------------------------

web::OutboundBounds https_bounds() {
  // Up to 1 MiB may be sent and 8 MiB received. Unlike the loopback road, this one lets the web
  // layer follow up to three redirects.
  web::OutboundBounds bounds;
  bounds.time_limit = kHttpsDeadline;
  bounds.max_request_body = 1'048'576;
  bounds.max_response_body = 8'388'608;
  bounds.max_header_bytes = kMaxHeaderBytes;
  bounds.max_request_headers = kMaxHeaders;
  bounds.max_response_headers = 64;
  bounds.max_redirects = 3;
  return bounds;
}

Result<Exchange> https_exchange(const Road& road, foundation::OutboundLease& lease, Verb verb,
                                const web::HeaderList& headers, std::string_view body) {
  // A DELETE carries no body, so it is put together by hand instead of through the JSON helper.
  web::OutboundRequest request;
  if (verb == Verb::post) {
    request = web::outbound_body_json_owned(road.url, headers, std::string(body));
  } else {
    request.url = road.url;
    request.headers = headers;
    request.method = web::OutboundMethod::delete_;
  }
  auto response = web::outbound_with_total_deadline(request, https_bounds(), lease);
  // The request holds its own copy of the credential. It is wiped before the result is looked at,
  // so the failure return below passes through here too.
  for (auto& [name, value] : request.headers) secure_wipe(value);
  if (!response) return fail(std::move(response.error()));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  Exchange out;
  out.status = response->status;
  // Names are compared as they stand, in lower case, and the first occurrence counts, as on the
  // loopback road.
  for (const auto& [name, value] : response->headers) {
    if (name == "content-type" && !out.content_type) out.content_type = value;
    if (name == "mcp-session-id" && !out.session_id) out.session_id = value;
  }
  out.body = std::move(response->body);
  return out;
}

}  // namespace

// fetch_add returns the value before the addition, so the first id is 1.
std::uint64_t next_mcp_request_id() { return request_counter.fetch_add(1); }

// Turns the entry's value_ref into one header, name and value. An entry without auth gives an
// empty result, which is a success; a reference that cannot be resolved is an error, so the
// request does not go out without its credential.
Result<std::optional<std::pair<std::string, std::string>>> resolve_mcp_auth_value(const McpServer& server) {
  using Header = std::optional<std::pair<std::string, std::string>>;
  if (!server.auth) return Header();
  const McpAuth& auth = *server.auth;
  const std::string_view ref = auth.value_ref;
  SecretString value;
  if (ref.starts_with("literal:")) {
    // Eight characters is the length of "literal:"; the offsets 4 and 9 below match their prefixes
    // in the same way.
    value = SecretString(std::string(ref.substr(8)));
  } else if (ref.starts_with("env:")) {
    const std::string name(ref.substr(4));
    auto set = foundation::mcp_credential_variable(name);
    if (!set) return fail(auth_error("env var " + name + " unreadable: not set"));
    if (!unicode::is_valid_utf8(*set)) {
      // The bytes may be a real secret in a wrong encoding, so they are wiped before the early
      // return. The message names the variable and not its content.
      secure_wipe(*set);
      return fail(auth_error("env var " + name + " unreadable: not valid UTF-8 text"));
    }
    value = SecretString(std::move(*set));
  } else if (ref.starts_with("keychain:")) {
    const std::string target(ref.substr(9));
    // Any stored secret could be named here; only those stored for MCP servers may be sent.
    if (!target.starts_with(kMcpCredentialPrefix))
      return fail(
          auth_error("credential reference keychain:" + target + " is outside " + std::string(kMcpCredentialPrefix)));
    auto lookup = foundation::read_os_credential(target);
    // Two different failures: the store could not be read, or it was read and has no such entry.
    if (!lookup)
      return fail(auth_error("credential " + target + " not found in the secret store (" + lookup.error().message +
                             "); re-run the connect step to store the token again"));
    if (!lookup->found) return fail(auth_error("credential " + target + " not found in the secret store"));
    value = std::move(lookup->secret);
  } else {
    // Only the scheme is quoted: a mistyped "literal:" reference holds the secret after it.
    const std::size_t colon = ref.find(':');
    // A mistyped "litera:abc" is thus reported as "litera:", and text without a colon as "(none)"
    // without quoting any of it.
    const std::string scheme = colon == std::string_view::npos ? "(none)" : std::string(ref.substr(0, colon + 1));
    return fail(auth_error("unrecognized value_ref scheme " + scheme + " (expected literal: / env: / keychain:)"));
  }
  // The header name may be overridden and is Authorization otherwise; the value gets the "Bearer "
  // prefix in either case.
  if (auth.kind == "bearer")
    return Header(std::in_place, auth.header_name.value_or("Authorization"), "Bearer " + value.view());
  // Sends the value as it is, without a prefix. There is no sensible default name for such a
  // header, so a missing one is an error.
  if (auth.kind == "header") {
    if (!auth.header_name) return fail(auth_error("auth.kind = \"header\" requires header_name"));
    return Header(std::in_place, *auth.header_name, value.view());
  }
  return fail(auth_error("unknown auth.kind " + auth.kind + " (expected \"bearer\" or \"header\")"));
}

// Reads a whole response at once, as if the server had closed the connection after its last byte,
// so a body shorter than its framing promises is refused.
Result<LoopbackResponse> parse_loopback_response(std::string_view raw) {
  LoopbackReader reader(std::nullopt);
  ZORVIK_TRY(reader.add(raw));
  return reader.finish(true);
}

// The id serves to pick the reply out of a stream, which may also carry notifications and other
// messages.
Result<Json> read_mcp_reply(const std::optional<std::string>& content_type, std::string_view body, std::uint64_t id) {
  if (is_event_stream(content_type)) return reply_from_event_stream(body, id);
  return body_to_json(body);
}

// What a session needs in order to send. McpSession holds it by pointer, and a null pointer is
// what marks a closed or moved-from session.
struct McpSession::Wire {
  Road road;
  web::HeaderList headers;  // Accept, the credential, the entry's own headers

  // The header list contains the resolved credential, so its values are wiped when the session
  // ends.
  ~Wire() {
    for (auto& [name, value] : headers) secure_wipe(value);
  }

  // A request's headers: the common ones, then the session's once it has one.
  web::HeaderList with_session(const std::optional<std::string>& session_id, std::string_view version) const {
    // Works on a copy: the common list stays free of session headers, which are unknown until the
    // server has answered initialize.
    web::HeaderList list = headers;
    if (session_id) list.emplace_back("Mcp-Session-Id", *session_id);
    if (!version.empty()) list.emplace_back("MCP-Protocol-Version", std::string(version));
    return list;
  }

  // One exchange; `reply_id` names the request whose reply the answer carries, if any.
  Result<Exchange> send(foundation::OutboundLease& lease, Verb verb, const web::HeaderList& list, std::string_view body,
                        std::optional<std::uint64_t> reply_id) const {
    // Checks the complete list, session headers included, before either road is taken, so a
    // refusal here can be reported as nothing started.
    ZORVIK_TRY(toolkit::before_anything_started(web::validate_request_headers(list, kMaxHeaders, kMaxHeaderBytes)));
    // Only the loopback road gets the reply id, to stop reading a stream early; the HTTPS road is
    // handed the response when it is complete.
    if (road.loopback) return loopback_exchange(road, lease, verb, list, body, reply_id);
    return https_exchange(road, lease, verb, list, body);
  }

  Error status_error(std::uint16_t status) const {
    return transport_error((road.loopback ? "loopback MCP endpoint returned HTTP " : "MCP endpoint returned HTTP ") +
                           std::to_string(status));
  }
};

// Leaves the other session without a wire, so its destructor sends nothing. It is defined here
// because Wire is a complete type only in this file.
McpSession::McpSession(McpSession&&) noexcept = default;
// Written out because a plain member-wise move would drop the old wire without telling its server
// that the session is over.
McpSession& McpSession::operator=(McpSession&& other) noexcept {
  // Without this, assigning a session to itself would close it.
  if (this == &other) return *this;
  close();  // the session this one held ends before it takes the other's
  lease_ = other.lease_;
  wire_ = std::move(other.wire_);
  protocol_version_ = std::move(other.protocol_version_);
  session_id_ = std::move(other.session_id_);
  last_reply_bytes_ = other.last_reply_bytes_;
  return *this;
}
// Covers the early returns: a session that goes out of scope after a failure is still ended at the
// server.
McpSession::~McpSession() { close(); }

Result<McpSession> McpSession::open(const McpServer& server, foundation::OutboundLease& lease) {
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  auto wire = std::make_unique<Wire>();
  Road& road = wire->road;
  road.server_name = server.name;
  if (server.transport == kTransportLoopbackHttp) {
    road.loopback = true;
    // The registration is verified first and yields the endpoint to connect to; the URL then
    // supplies the path and the Host text.
    road.endpoint = ZORVIK_TRY(verify_loopback_mcp_registration(server));
    road.target = ZORVIK_TRY(validate_loopback_mcp_url(server.url));
  } else if (server.transport == kTransportHttp) {
    // A local address under the public transport is caught before the general URL check, so the
    // owner learns which transport to register and not merely that the URL was refused.
    if (validate_loopback_mcp_url(server.url))
      return fail(tool_error_config_failed(
          "MCP server " + server.name +
          " points at a local address over plain http; register it as a loopback_http server from Quillmere "
          "settings so the host can sign and pin it (agent-added endpoints remain public HTTPS only)"));
    auto url = ZORVIK_TRY(web::validate_outbound_url(server.url));
    // Requests go to the canonical form that the check returned, not to the text of the entry.
    road.url = url.canonical_url;
  } else {
    return fail(transport_error("transport " + server.transport +
                                " is not supported (use \"http\" for public HTTPS servers or a host-registered "
                                "\"loopback_http\" server)"));
  }
  wire->headers.emplace_back("Accept", std::string(kAccept));
  auto credential = ZORVIK_TRY(resolve_mcp_auth_value(server));
  if (credential) wire->headers.push_back(std::move(*credential));
  if (server.headers)
    for (const auto& [name, value] : *server.headers) wire->headers.emplace_back(name, value);
  // Checked before the handshake is built; send repeats the check later, when the session headers
  // have been added.
  ZORVIK_TRY(web::validate_request_headers(wire->headers, kMaxHeaders, kMaxHeaderBytes));

  // The handshake: initialize, then the notification that the client is ready.
  const std::uint64_t id = next_mcp_request_id();
  Json params = Json::object();
  // An empty object: this client announces no optional capabilities.
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", kMcpClientName}, {"version", kAppVersion}};
  params["protocolVersion"] = kMcpProtocolVersion;
  const std::string body = ZORVIK_TRY(request_body(id, "initialize", params));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // Goes out with the common headers alone, since neither a session id nor a protocol version has
  // been agreed yet.
  auto answer = ZORVIK_TRY(wire->send(lease, Verb::post, wire->headers, body, id));
  if (!is_2xx(answer.status)) return fail(wire->status_error(answer.status));
  auto reply = ZORVIK_TRY(read_mcp_reply(answer.content_type, answer.body, id));
  if (reply.is_object() && reply.contains("error")) {
    const Json& error = reply["error"];
    // Takes the error's message when it is a string; otherwise the whole error is shown as JSON
    // text, so no odd shape is lost.
    const std::string text = error.is_object() && error.contains("message") && error["message"].is_string()
                                 ? error["message"].get<std::string>()
                                 : json_text(error);
    return fail(transport_error("MCP server refused initialize: " + text));
  }
  // Stays null for a reply without a result. The version is then left empty, which the check below
  // reports as "(none)".
  const Json* result = reply.is_object() && reply.contains("result") ? &reply["result"] : nullptr;
  std::string version;
  if (result != nullptr && result->is_object() && result->contains("protocolVersion") &&
      (*result)["protocolVersion"].is_string())
    version = (*result)["protocolVersion"].get<std::string>();
  // The server may answer with an older version than the one offered; these two are accepted, and
  // the answered one goes into the later requests' headers.
  if (version != kMcpProtocolVersion && version != kMcpProtocolVersionOlder)
    return fail(transport_error("MCP server answered protocol version " + (version.empty() ? "(none)" : version) +
                                ", which this client does not speak"));
  // Checked before it is stored, because from here on it is copied into request headers.
  if (answer.session_id && !is_valid_session_id(*answer.session_id))
    return fail(transport_error("MCP server sent an invalid session id"));

  // Built before the notification is sent, so that if the notification fails the destructor ends
  // the session the server has just opened.
  McpSession session;
  session.lease_ = &lease;
  session.wire_ = std::move(wire);
  session.protocol_version_ = std::move(version);
  session.session_id_ = std::move(answer.session_id);

  // A notification has no id and gets no reply, so the exchange below names none and just its
  // status is checked.
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/initialized";
  const std::string note_body = ZORVIK_TRY(encode_message(note));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  auto noted = ZORVIK_TRY(session.wire_->send(
      lease, Verb::post, session.wire_->with_session(session.session_id_, session.protocol_version_), note_body,
      std::nullopt));
  if (!is_2xx(noted.status)) return fail(session.wire_->status_error(noted.status));
  return session;
}

// Returns the whole JSON-RPC message, so an error sent by the server arrives as a successful
// result here and the caller must look for "result" or "error". Failures before the send are
// marked as nothing started; later ones carry no such mark from here, as the server may have
// acted.
Result<Json> McpSession::request(std::string_view method, const Json& params) {
  // Until the request is handed to the wire nothing of it has left.
  if (!wire_) return fail(toolkit::nothing_started(transport_error("MCP session is closed")));
  const std::uint64_t id = next_mcp_request_id();
  const std::string body = ZORVIK_TRY(toolkit::before_anything_started(request_body(id, method, params)));
  ZORVIK_TRY(toolkit::before_anything_started(foundation::check_outbound_lease(*lease_)));
  auto answer =
      ZORVIK_TRY(wire_->send(*lease_, Verb::post, wire_->with_session(session_id_, protocol_version_), body, id));
  if (!is_2xx(answer.status)) return fail(wire_->status_error(answer.status));
  // Kept for callers that add up several replies, as list_mcp_tools_paged does.
  last_reply_bytes_ = answer.body.size();
  auto reply = ZORVIK_TRY(read_mcp_reply(answer.content_type, answer.body, id));
  ZORVIK_TRY(foundation::check_outbound_lease(*lease_));
  return reply;
}

void McpSession::close() {
  if (!wire_) return;
  // Taken out of the member first, so a second close, such as the destructor's after an explicit
  // one, finds nothing to do. The local then wipes the headers when the function returns.
  const auto wire = std::move(wire_);
  // Nothing more leaves once the stop has engaged; the server ends an idle session itself.
  if (!session_id_ || foundation::outbound_lease_stop(lease_->epoch())) return;
  (void)wire->send(*lease_, Verb::delete_, wire->with_session(session_id_, protocol_version_), {}, std::nullopt);
}

// A complete session for one request. The lease is declared before the session and so outlives it
// on the early returns as well.
Result<Json> call_loopback_mcp_http(const McpServer& server, std::string_view method, const Json& params) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  auto session = ZORVIK_TRY(McpSession::open(server, lease));
  auto reply = ZORVIK_TRY(session.request(method, params));
  // Closed explicitly so that the DELETE falls before the last lease check.
  session.close();
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  return reply;
}

Result<Json> list_mcp_tools_paged(const McpServer& server, foundation::OutboundLease& lease) {
  auto session = ZORVIK_TRY(McpSession::open(server, lease));
  Json tools = Json::array();
  Json params = Json::object();
  std::size_t received = 0;
  for (std::size_t page = 0;; ++page) {
    // Tested before the request, so at most kMaxToolPages pages are asked for, and a server that
    // keeps handing out cursors ends in an error.
    if (page == kMaxToolPages)
      return fail(transport_error("MCP server paged its tool list past " + std::to_string(kMaxToolPages) + " pages"));
    auto reply = ZORVIK_TRY(session.request("tools/list", params));
    // The pages together are held to one body's bound, so a listing never holds more.
    received += session.last_reply_bytes();
    if (received > kLoopbackBodyBound) return fail(transport_error("MCP server's tool list exceeded its bound"));
    const auto result = reply.is_object() ? reply.find("result") : reply.end();
    // A page without an object as its result, an error reply for instance, ends the listing with
    // the tools gathered so far.
    if (result == reply.end() || !result->is_object()) break;
    // A page without a tools array adds nothing, but its cursor is still followed.
    if (const auto list = result->find("tools"); list != result->end() && list->is_array())
      for (const Json& tool : *list) tools.push_back(tool);
    const auto cursor = result->find("nextCursor");
    if (cursor == result->end() || !cursor->is_string() || cursor->get_ref<const std::string&>().empty()) break;
    // The first request has empty params and later ones hold just the cursor: after a page with
    // nextCursor "p2" the next params are {"cursor":"p2"}.
    params = Json{{"cursor", *cursor}};
  }
  session.close();
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  return tools;
}

}  // namespace zorvik::mcp

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::mcp::test_seams {
// No value stores 0, which loopback_limit reads as no override; a zero or negative limit likewise
// gives the usual 30 seconds. An exchange already running keeps the limit it started with.
void set_loopback_limits(std::optional<std::chrono::milliseconds> limit) {
  loopback_limit_override_ms = limit ? limit->count() : 0;
}
}  // namespace zorvik::mcp::test_seams
#endif
