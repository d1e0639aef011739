/*
 * Turns the bytes of one connection into a request head and, on a separate call, a body.
 * ConnectionReader hands out bytes from one buffer that lines and body share, so the head must be
 * read before the body and through the same reader. Each header line is checked for syntax, and
 * the length and credential headers are recorded in the RequestHead. A failure carries the choice
 * between answering with a bad request and dropping the connection: broken rules for headers are
 * answered, while failed reads, overlong lines and bad UTF-8 drop it.
 */
#include "core/ipc/local_ipc_request.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/unicode.h"

namespace zorvik::ipc {

namespace {

constexpr std::string_view kLineTooLong = "HTTP line exceeds the local IPC limit";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar); }

// Space, control characters and bytes from 0x80 up fail, whether char is signed or not. Empty text
// passes, so a caller that needs content must check for it.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The words are views into `text` and last only as long as it does. Runs of white space yield no
// empty words.
std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  constexpr std::string_view kSpace = " \t\n\f\r";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = text.find_first_not_of(kSpace, pos);
    if (start == std::string_view::npos) break;
    auto stop = text.find_first_of(kSpace, start);
    if (stop == std::string_view::npos) stop = text.size();
    words.push_back(text.substr(start, stop - start));
    pos = stop;
  }
  return words;
}

// An unsigned decimal number with at most one leading plus sign, fitting in 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so far,
    // a next digit 5 gives exactly the 64-bit maximum and passes; for a 6 the bound drops to
    // 1844674407370955160 and the value is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// "Bearer abc" yields "abc", with the scheme in any letter case. A missing token, a third word or
// another scheme yields nothing, which the caller records as an invalid credential rather than an
// absent one.
std::optional<std::string_view> authorization_candidate(std::string_view value) {
  const auto words = split_ascii_white_space(value);
  if (words.size() != 2 || !ascii_iequals(words[0], "bearer") || !is_visible_ascii(words[1])) return std::nullopt;
  return words[1];
}

std::optional<std::string_view> token_header_candidate(std::string_view value) {
  if (value.empty() || !is_visible_ascii(value)) return std::nullopt;
  return value;
}

HeadFailure bad_request() { return HeadFailure{true, {}}; }
HeadFailure dropped(Error error) { return HeadFailure{false, std::move(error)}; }

}  // namespace

// Overwrites the buffer from its start, so it may be called only when begin_ equals end_;
// otherwise unread bytes would be lost. False means the end of the stream.
Result<bool> ConnectionReader::fill() {
  auto n = socket_.read_some_until(std::span<char>(buffer_.data(), buffer_.size()), deadline_);
  if (!n) {
    // A timeout reported before the deadline has passed keeps the platform's own error.
    if (n.error() == std::errc::timed_out && std::chrono::steady_clock::now() >= deadline_)
      return io_fail("timed_out", "the request did not arrive in time");
    return fail(platform::io_failure(n.error()));
  }
  begin_ = 0;
  end_ = *n;
  return *n > 0;
}

Result<std::size_t> ConnectionReader::read_until_line_feed(std::string& out, std::size_t max) {
  std::size_t taken = 0;
  while (taken < max) {
    if (begin_ == end_) {
      auto more = ZORVIK_TRY(fill());
      // The end of the stream is not an error here: a last line without a line feed is returned as
      // it stands.
      if (!more) break;
    }
    const std::size_t room = std::min(end_ - begin_, max - taken);
    const char* start = buffer_.data() + begin_;
    const void* lf = std::memchr(start, '\n', room);
    // The line feed itself is counted: found at offset 4, it makes 5 bytes. Without one,
    // everything that fits is taken and the loop goes on.
    const std::size_t count = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : room;
    out.append(start, count);
    begin_ += count;
    taken += count;
    if (lf) break;
  }
  return taken;
}

Result<void> ConnectionReader::read_exact(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      auto more = ZORVIK_TRY(fill());
      if (!more) return io_fail("other", "the peer closed the connection before the whole body arrived");
    }
    const std::size_t count = std::min(end_ - begin_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + begin_, count);
    begin_ += count;
    done += count;
  }
  return {};
}

Result<std::size_t> read_local_ipc_line(ConnectionReader& reader, std::string& line) {
  const std::size_t start = line.size();
  // One byte beyond the limit is requested so that a line of exactly 8,192 bytes can be told from
  // a longer one.
  auto n = ZORVIK_TRY(reader.read_until_line_feed(line, kMaxLineBytes + 1));
  const std::string_view appended = std::string_view(line).substr(start);
  // The length is judged before the encoding, because an overlong line may be cut inside a
  // character and would then be reported as bad UTF-8.
  if (n > kMaxLineBytes) return io_fail("invalid_data", std::string(kLineTooLong));
  if (!unicode::is_valid_utf8(appended)) return io_fail("invalid_data", "stream did not contain valid UTF-8");
  return n;
}

Result<std::string> read_local_ipc_body(ConnectionReader& reader, std::size_t length) {
  // The whole length is allocated up front, so callers must bound it first; the head reader does
  // so with kMaxBodyBytes. A length of 0 reads nothing from the connection.
  std::string body(length, '\0');
  ZORVIK_TRY(reader.read_exact(body));
  return body;
}

void record_presented_token(PresentedToken& presented, std::optional<std::string_view> candidate) {
  if (presented.state == PresentedToken::State::absent && candidate) {
    presented.state = PresentedToken::State::token;
    // The candidate is a view into a header line that is about to be wiped, so the text is copied.
    presented.text = SecretString(std::string(*candidate));
    return;
  }
  // Reached by a malformed first credential and by any second one, even a repeat of the same
  // token. There is no way back from invalid.
  presented.state = PresentedToken::State::invalid;
  presented.text.wipe();
}

std::expected<RequestHead, HeadFailure> read_local_ipc_head(ConnectionReader& reader) {
  RequestHead head;
  std::string request_line;
  if (auto n = read_local_ipc_line(reader, request_line); !n) return std::unexpected(dropped(n.error()));
  const auto words = unicode::split_white_space(request_line);
  // Missing words leave the method or path empty, which matches no route. Words after the second
  // are ignored.
  if (!words.empty()) head.method = std::string(words[0]);
  if (words.size() > 1) head.path = std::string(words[1]);

  std::size_t header_bytes = 0;
  for (;;) {
    // Header lines may carry the credential: each is wiped once it has been looked at.
    SecretString held;
    std::string& line = held.mutable_value();
    auto n = read_local_ipc_line(reader, line);
    if (!n) return std::unexpected(dropped(n.error()));
    if (*n == 0 || unicode::trim_white_space(line).empty()) break;
    header_bytes += *n;  // at most one line past the limit, so it cannot overflow
    // The total counts line ends but not the request line, which has only its own line limit.
    if (header_bytes > kMaxHeaderBytes) return std::unexpected(bad_request());

    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_request());
    const std::string_view name = text.substr(0, colon);
    if (!is_header_name(name)) return std::unexpected(bad_request());
    const std::string_view value = trim_spaces_and_tabs(text.substr(colon + 1));

    if (ascii_iequals(name, "Content-Length")) {
      // A second length is refused even when it equals the first, so the body size is never a
      // matter of choosing between headers.
      if (head.content_length) return std::unexpected(bad_request());
      const auto length = parse_content_length(value);
      if (!length || *length > kMaxBodyBytes) return std::unexpected(bad_request());
      head.content_length = *length;
    } else if (ascii_iequals(name, "Authorization")) {
      record_presented_token(head.token, authorization_candidate(value));
    } else if (ascii_iequals(name, "X-Quillmere-IPC-Token")) {
      record_presented_token(head.token, token_header_candidate(value));
    }
  }
  return head;
}

}  // namespace zorvik::ipc
