/*
 * Parses identity text in one forward pass and answers with string views into it, so the field
 * texts are not copied on the way. A Scanner holds the cursor and the JSON token rules; above it
 * the text is read either as an object by key or as an array by position, and both routes fill the
 * same record through one field index. The inner functions report plain strings that end in a line
 * and column, and the first failure ends the read. The public entry point turns that string into
 * the project's error type.
 */
#include "core/foundation/identity_record_reader.h"

#include <array>
#include <charconv>
#include <optional>

#include "base/json.h"

namespace zorvik::foundation {

namespace {

constexpr int kMaxDepth = 128;
// The order is shared: it is the switch index in read_field, the slot in read_object's seen flags
// and the element order read_array expects. Moving a name without its case would put values in the
// wrong members.
constexpr std::array<std::string_view, 5> kFields = {"version", "deviceId", "publicKey", "privateKey", "createdAtMs"};

using Refusal = std::unexpected<std::string>;

// Drops the token and keeps the error, so skip_value can return the outcome of string_token or
// number_token as its own.
template <typename T>
std::expected<void, std::string> done(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Calls put only on success, so a field that fails to parse leaves its member as it was.
template <typename T, typename F>
std::expected<void, std::string> store(std::expected<T, std::string> r, F&& put) {
  if (!r) return std::unexpected(std::move(r.error()));
  put(*r);
  return {};
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Refusal error(std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(std::string(what) + " at line " + std::to_string(line) + " column " +
                           std::to_string(column));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // NUL stands for the end, but a NUL byte in the text looks the same, so code that must tell them
  // apart asks at_end.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  // A miss still consumes the white space but not the byte, so callers can try one character after
  // another.
  bool eat(char c) {
    skip_ws();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // The raw text between the quotes, escapes checked but not decoded.
  std::expected<std::string_view, std::string> string_token() {
    skip_ws();
    if (peek() != '"') return error("expected a string");
    const std::size_t start = ++pos_;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return error("control character in a string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      const char e = peek();
      if (e == 'u') {
        // The cursor is on the u, so the digits start one byte further, and the step of 5 covers
        // the u and its four digits.
        auto unit = hex4(pos_ + 1);
        if (!unit) return error("invalid escape");
        pos_ += 5;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return error("lone trailing surrogate in hex escape");
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          auto low = s_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : std::nullopt;
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
          pos_ += 6;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos && e != '\0') {
        ++pos_;
      } else {
        return error("invalid escape");
      }
    }
    const std::string_view raw = s_.substr(start, pos_ - start);
    ++pos_;
    return raw;
  }

  std::expected<std::string_view, std::string> number_token() {
    skip_ws();
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part: of 012 only the 0 is taken, and the 12 left over fails
    // the caller's separator check.
    if (peek() == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return error("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digit()) return error("invalid number");
      while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digit()) return error("invalid number");
      while (digit()) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // Checks and discards the value of an unknown key. The depth cap bounds the call stack on nested
  // input: read_object starts at 1, so a value inside 128 nested arrays would be at depth 129 and
  // is refused.
  std::expected<void, std::string> skip_value(int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    skip_ws();
    const char c = peek();
    if (c == '"') return done(string_token());
    if (c == '-' || (c >= '0' && c <= '9')) return done(number_token());
    // Only the prefix is compared; in nullx the x stays unread and fails the caller's check for a
    // comma or closing bracket.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return {};
      }
    }
    if (c == '[') {
      ++pos_;
      // Empty containers are settled here because the loop demands a value after the opening
      // bracket and after each comma, which is also what refuses a trailing comma.
      if (eat(']')) return {};
      do {
        ZORVIK_TRY(skip_value(depth + 1));
      } while (eat(','));
      if (!eat(']')) return error("expected `,` or `]`");
      return {};
    }
    if (c == '{') {
      ++pos_;
      if (eat('}')) return {};
      do {
        ZORVIK_TRY(string_token());
        if (!eat(':')) return error("expected `:`");
        ZORVIK_TRY(skip_value(depth + 1));
      } while (eat(','));
      if (!eat('}')) return error("expected `,` or `}`");
      return {};
    }
    return at_end() ? error("EOF while parsing a value") : error("expected value");
  }

 private:
  bool digit() const { return peek() >= '0' && peek() <= '9'; }
  std::optional<unsigned> hex4(std::size_t at) const {
    // from_chars must not be handed a range past the end, hence the length test first. Its
    // stopping point is compared below because it would accept fewer digits: 00g1 stops after two.
    if (at + 4 > s_.size()) return std::nullopt;
    unsigned value = 0;
    auto r = std::from_chars(s_.data() + at, s_.data() + at + 4, value, 16);
    if (r.ec != std::errc() || r.ptr != s_.data() + at + 4) return std::nullopt;
    return value;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

template <typename T>
std::expected<T, std::string> unsigned_field(Scanner& in, std::string_view field, std::string_view type) {
  in.skip_ws();
  // A minus sign passes this test so that -5 is scanned as a number and then refused as an invalid
  // value, since from_chars takes no sign for an unsigned type.
  if (in.peek() != '-' && (in.peek() < '0' || in.peek() > '9')) {
    return in.error("invalid type for `" + std::string(field) + "`, expected " + std::string(type));
  }
  auto token = ZORVIK_TRY(in.number_token());
  T value{};
  auto r = std::from_chars(token.data(), token.data() + token.size(), value);
  // The end check refuses 1.0 and 1e3, where the conversion stops before the token does;
  // 4294967296 for a u32 fails through the error code.
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
    return in.error("invalid value for `" + std::string(field) + "`, expected " + std::string(type));
  }
  return value;
}

std::expected<std::string_view, std::string> text_field(Scanner& in, std::string_view field) {
  in.skip_ws();
  if (in.peek() != '"') return in.error("invalid type for `" + std::string(field) + "`, expected a string");
  auto raw = ZORVIK_TRY(in.string_token());
  // Decoding an escape would need a new buffer, while the result must be a view into the input, so
  // a backslash is refused.
  if (raw.find('\\') != std::string_view::npos) {
    return in.error("invalid type for `" + std::string(field) + "`: a string with escapes, expected a borrowed string");
  }
  return raw;
}

std::expected<void, std::string> read_field(Scanner& in, std::size_t index, BorrowedIdentity& out) {
  const std::string_view name = kFields[index];
  switch (index) {
    case 0:
      return store(unsigned_field<std::uint32_t>(in, name, "u32"), [&](auto v) { out.version = v; });
    case 1:
      return store(text_field(in, name), [&](auto v) { out.device_id = v; });
    case 2:
      return store(text_field(in, name), [&](auto v) { out.public_key = v; });
    case 3:
      return store(text_field(in, name), [&](auto v) { out.private_key = v; });
    default:
      return store(unsigned_field<std::uint64_t>(in, name, "u64"), [&](auto v) { out.created_at_ms = v; });
  }
}

std::optional<std::size_t> field_index(std::string_view raw_key) {
  std::string key(raw_key);
  if (raw_key.find('\\') != std::string_view::npos) {
    // Keys are no secret: decode an escaped one the ordinary way.
    auto decoded = parse_json_strict("\"" + key + "\"");
    if (!decoded || !decoded->is_string()) return std::nullopt;
    key = decoded->get<std::string>();
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == key) return i;
  }
  return std::nullopt;
}

std::expected<BorrowedIdentity, std::string> read_object(Scanner& in) {
  BorrowedIdentity out;
  std::array<bool, 5> seen{};
  if (!in.eat('}')) {
    do {
      auto key = ZORVIK_TRY(in.string_token());
      if (!in.eat(':')) return in.error("expected `:`");
      const auto index = field_index(key);
      if (!index) {
        ZORVIK_TRY(in.skip_value(1));
        continue;
      }
      // Tested before the value is read, so a repeat cannot overwrite the first value. Unknown
      // keys have no slot and may repeat.
      if (seen[*index]) return in.error("duplicate field `" + std::string(kFields[*index]) + "`");
      seen[*index] = true;
      ZORVIK_TRY(read_field(in, *index, out));
    } while (in.eat(','));
    if (!in.eat('}')) return in.error("expected `,` or `}`");
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return in.error("missing field `" + std::string(kFields[i]) + "`");
  }
  return out;
}

// Entered past the opening bracket. Position alone picks the field, so [1] fails at i = 1, where
// no comma follows, and the message gives length 1.
std::expected<BorrowedIdentity, std::string> read_array(Scanner& in) {
  BorrowedIdentity out;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i > 0 && !in.eat(',')) {
      return in.error("invalid length " + std::to_string(i) + ", expected 5 elements");
    }
    in.skip_ws();
    // Without this test an empty array would be reported as a wrong type for version.
    if (i == 0 && in.peek() == ']') return in.error("invalid length 0, expected 5 elements");
    ZORVIK_TRY(read_field(in, i, out));
  }
  if (!in.eat(']')) return in.error("trailing elements, expected 5 elements");
  return out;
}

std::expected<BorrowedIdentity, std::string> read_identity_text(std::string_view text) {
  Scanner in(text);
  std::expected<BorrowedIdentity, std::string> out;
  if (in.eat('{')) {
    out = read_object(in);
  } else if (in.eat('[')) {
    out = read_array(in);
  } else {
    in.skip_ws();
    if (in.at_end()) return in.error("EOF while parsing a value");
    return in.error("invalid type, expected a device identity object");
  }
  if (!out) return out;
  in.skip_ws();
  if (!in.at_end()) return in.error("trailing characters");
  return out;
}

}  // namespace

// The message is built from field names, fixed words and a position, so it quotes none of the
// values read.
Result<BorrowedIdentity> read_borrowed_identity(std::string_view text) {
  auto read = read_identity_text(text);
  if (!read)
    return fail(tool_error_with_message("identity_parse_failed", "parse strict device identity: " + read.error()));
  return *read;
}

}  // namespace zorvik::foundation
