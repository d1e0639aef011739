// The strict JSON reader: one pass over the bytes, building the value as it reads. The records it
// reads (undo manifests above all) are mostly indentation and small integers, so white space and
// digits are taken in runs and a string without escapes is copied once, straight from the text.
// Its error texts are the ones callers and people have always seen from this reader: the line and
// column where reading stopped, what was being read and what was expected; they never quote the
// text, which may hold keys and tokens. As the texts have always been read: a UTF-8 byte order
// mark in front is skipped, and a NUL byte where a token would start ends the text.
#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "base/json.h"

namespace zorvik {

namespace {

// Values nested deeper than this are refused: copying or comparing them recurses once per
// level, and a small hostile text could otherwise exhaust the stack (as could this reader, which
// recurses once per level too).
constexpr int kJsonStrictMaxDepth = 512;

// What the reader was reading when it stopped, as the texts name it.
enum class StrictReadContext { value, object_key, object_separator, array, object, end };

// The kinds of token an error can name.
enum class StrictToken {
  literal_true,
  literal_false,
  literal_null,
  string,
  number,
  begin_array,
  begin_object,
  end_array,
  end_object,
  name_separator,
  value_separator,
  end_of_input,
  ill_formed,
};

std::string_view strict_token_name(StrictToken token) {
  switch (token) {
    case StrictToken::literal_true:
      return "true literal";
    case StrictToken::literal_false:
      return "false literal";
    case StrictToken::literal_null:
      return "null literal";
    case StrictToken::string:
      return "string literal";
    case StrictToken::number:
      return "number literal";
    case StrictToken::begin_array:
      return "'['";
    case StrictToken::begin_object:
      return "'{'";
    case StrictToken::end_array:
      return "']'";
    case StrictToken::end_object:
      return "'}'";
    case StrictToken::name_separator:
      return "':'";
    case StrictToken::value_separator:
      return "','";
    case StrictToken::end_of_input:
      return "end of input";
    case StrictToken::ill_formed:
      break;
  }
  return "<parse error>";
}

std::string_view strict_context_words(StrictReadContext context) {
  switch (context) {
    case StrictReadContext::object_key:
      return "object key";
    case StrictReadContext::object_separator:
      return "object separator";
    case StrictReadContext::array:
      return "array";
    case StrictReadContext::object:
      return "object";
    case StrictReadContext::value:
    case StrictReadContext::end:
      break;
  }
  return "value";
}

// What each context expected, in the texts' words; none for a value that was ill-formed itself.
std::string_view strict_context_expected(StrictReadContext context) {
  switch (context) {
    case StrictReadContext::value:
      return "'[', '{', or a literal";
    case StrictReadContext::object_key:
      return "string literal";
    case StrictReadContext::object_separator:
      return "':'";
    case StrictReadContext::array:
      return "']'";
    case StrictReadContext::object:
      return "'}'";
    case StrictReadContext::end:
      return "end of input";
  }
  return "";
}

constexpr std::string_view kStrictControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
};

constexpr std::string_view kStrictFourHex = "invalid string: '\\u' must be followed by 4 hex digits";
constexpr std::string_view kStrictHighSurrogate =
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr std::string_view kStrictAfterBackslash = "invalid string: forbidden character after backslash";
constexpr std::string_view kStrictIllFormedUtf8 = "invalid string: ill-formed UTF-8 byte";

bool strict_is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool strict_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int strict_hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void strict_append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A number that does not fit the integer types, or has a fraction or exponent. The common forms
// are read without the C library; a text beyond double's range goes to strtod, as it always did,
// so that an overflow is infinite (refused by the caller) and an underflow rounds as before.
double strict_read_double(const char* first, const char* last) {
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) return value;
  std::string text(first, last);
  // strtod reads the locale's decimal point.
  const std::lconv* locale = std::localeconv();
  const char point = locale != nullptr && locale->decimal_point != nullptr && *locale->decimal_point != '\0'
                         ? *locale->decimal_point
                         : '.';
  for (char& c : text)
    if (c == '.') c = point;
  return std::strtod(text.c_str(), nullptr);
}

template <typename J>
class JsonStrictParser {
 public:
  using string_t = typename J::string_t;
  using array_t = typename J::array_t;
  using object_t = typename J::object_t;

  JsonStrictParser(std::string_view text, std::string_view later_wins_member)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(begin_ + text.size()),
        p_(begin_),
        later_wins_member_(later_wins_member) {}

  Result<J> run() {
    J root;
    if (!skip_bom() || !parse_value(root, 0, false)) return fail(std::move(error_));
    skip_space();
    if (p_ != end_ && *p_ != '\0') {
      token_error(StrictReadContext::end);
      return fail(std::move(error_));
    }
    return root;
  }

 private:
  // The number scanned last, when it was well formed.
  struct Number {
    enum class Kind { unsigned_integer, integer, floating } kind = Kind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  // ---- errors

  // `stop`: how many bytes the reading had taken when it stopped, the byte that showed the fault
  // included (one past the end when the text ended first).
  void fail_at(std::size_t stop, bool number_before_newline, StrictReadContext context, std::string_view what,
               bool named_token) {
    const std::size_t seen = std::min(stop, static_cast<std::size_t>(end_ - begin_));
    std::size_t lines = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < seen; ++i) {
      if (begin_[i] == '\n') {
        ++lines;
        line_start = i + 1;
      }
    }
    // A number is known to have ended when the byte after it is read and given back; a new line
    // given back leaves the column at 0, and that is what the texts have always said.
    const std::size_t column = number_before_newline ? 0 : stop - line_start;
    std::string message = fmt::format("parse error at line {}, column {}: syntax error while parsing {} - ", lines + 1,
                                      column, strict_context_words(context));
    if (named_token) message += "unexpected ";
    message += what;
    // An ill-formed value names no expectation: any value would have done.
    if (named_token || context != StrictReadContext::value)
      fmt::format_to(std::back_inserter(message), "; expected {}", strict_context_expected(context));
    error_ = tool_error_parse(message);
  }

  // A fault inside a token, shown by the byte at `at` (or, below, by the text's end).
  bool lex_fail(const unsigned char* at, StrictReadContext context, std::string_view what) {
    fail_at(static_cast<std::size_t>(at - begin_) + 1, false, context, what, false);
    return false;
  }
  bool lex_fail_end(StrictReadContext context, std::string_view what) {
    fail_at(static_cast<std::size_t>(end_ - begin_) + 1, false, context, what, false);
    return false;
  }

  // The token at p_ is not what `context` allows: reads it to name it (or the fault in it).
  bool token_error(StrictReadContext context) {
    const unsigned char* at = p_;
    const std::size_t offset = static_cast<std::size_t>(at - begin_);
    auto unexpected = [&](StrictToken token, std::size_t stop, bool number_before_newline = false) {
      fail_at(stop, number_before_newline, context, strict_token_name(token), true);
      return false;
    };
    if (at == end_) return unexpected(StrictToken::end_of_input, offset + 1);
    switch (*at) {
      case '\0':
        return unexpected(StrictToken::end_of_input, offset + 1);
      case '[':
        return unexpected(StrictToken::begin_array, offset + 1);
      case ']':
        return unexpected(StrictToken::end_array, offset + 1);
      case '{':
        return unexpected(StrictToken::begin_object, offset + 1);
      case '}':
        return unexpected(StrictToken::end_object, offset + 1);
      case ':':
        return unexpected(StrictToken::name_separator, offset + 1);
      case ',':
        return unexpected(StrictToken::value_separator, offset + 1);
      case 't':
      case 'f':
      case 'n': {
        const auto literal = scan_literal(context);
        if (!literal) return false;
        return unexpected(*literal, static_cast<std::size_t>(p_ - begin_));
      }
      case '"': {
        std::string scratch;
        if (!scan_string(scratch, context)) return false;
        return unexpected(StrictToken::string, static_cast<std::size_t>(p_ - begin_));
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        Number number;
        if (!scan_number(number, context)) return false;
        return unexpected(StrictToken::number, static_cast<std::size_t>(p_ - begin_), p_ != end_ && *p_ == '\n');
      }
      default:
        return lex_fail(at, context, "invalid literal");
    }
  }

  // ---- tokens

  bool skip_bom() {
    if (p_ == end_ || *p_ != 0xEF) return true;
    constexpr std::string_view kWhat = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
    for (const unsigned char expected : {0xBB, 0xBF}) {
      ++p_;
      if (p_ == end_) return lex_fail_end(StrictReadContext::value, kWhat);
      if (*p_ != expected) return lex_fail(p_, StrictReadContext::value, kWhat);
    }
    ++p_;
    return true;
  }

  void skip_space() {
    // Records are written indented: a new line and a run of spaces, whose end is found eight
    // bytes at a time (the first byte that is not a space is the lowest one that differs).
    while (p_ != end_) {
      if constexpr (std::endian::native == std::endian::little) {
        if (end_ - p_ >= 8) {
          std::uint64_t word;
          std::memcpy(&word, p_, 8);
          const std::uint64_t other = word ^ 0x2020202020202020ULL;
          if (other == 0) {
            p_ += 8;
            continue;
          }
          p_ += std::countr_zero(other) / 8;
          if (!strict_is_space(*p_)) return;
          ++p_;
          continue;
        }
      }
      if (!strict_is_space(*p_)) return;
      ++p_;
    }
  }

  // true, false or null at p_; p_ after it. None (the error set) if the bytes are not it.
  std::optional<StrictToken> scan_literal(StrictReadContext context) {
    std::string_view word;
    StrictToken token{};
    switch (*p_) {
      case 't':
        word = "true";
        token = StrictToken::literal_true;
        break;
      case 'f':
        word = "false";
        token = StrictToken::literal_false;
        break;
      default:
        word = "null";
        token = StrictToken::literal_null;
        break;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_) {
        lex_fail_end(context, "invalid literal");
        return std::nullopt;
      }
      if (p_[i] != static_cast<unsigned char>(word[i])) {
        lex_fail(p_ + i, context, "invalid literal");
        return std::nullopt;
      }
    }
    p_ += word.size();
    return token;
  }

  // Four hexadecimal digits after "\u" at `s`; -1 (the error set) otherwise. `s` moves past them.
  int scan_four_hex(const unsigned char*& s, StrictReadContext context) {
    int value = 0;
    for (int i = 0; i < 4; ++i, ++s) {
      if (s == end_) return lex_fail_end(context, kStrictFourHex), -1;
      const int digit = strict_hex_digit(*s);
      if (digit < 0) return lex_fail(s, context, kStrictFourHex), -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // The string whose opening quote is at p_; p_ after its closing quote. Its text is a view of
  // the input when it holds no escape, else built in `scratch`.
  bool scan_string_view(std::string_view& text, std::string& scratch, StrictReadContext context) {
    const unsigned char* s = p_ + 1;
    const unsigned char* run = s;
    bool built = false;
    while (true) {
      // Plain printable ASCII, the bulk of every record, eight bytes at a time where it can.
      while (end_ - s >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s, 8);
        // A byte below 0x20 or above 0x7F, a quotation mark or a backslash in any lane.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        const std::uint64_t control = word - kOnes * 0x20;
        const std::uint64_t quote = (word ^ (kOnes * '"')) - kOnes;
        const std::uint64_t quote_mask = ~(word ^ (kOnes * '"'));
        const std::uint64_t backslash = (word ^ (kOnes * '\\')) - kOnes;
        const std::uint64_t backslash_mask = ~(word ^ (kOnes * '\\'));
        if (((control | word | (quote & quote_mask) | (backslash & backslash_mask)) & kHigh) != 0) break;
        s += 8;
      }
      if (s == end_) return lex_fail_end(context, "invalid string: missing closing quote");
      const unsigned char c = *s;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++s;
        continue;
      }
      if (c == '"') {
        if (built) {
          scratch.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
          text = scratch;
        } else {
          text = std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
        }
        p_ = s + 1;
        return true;
      }
      if (c == '\\') {
        if (!built) {
          scratch.clear();
          built = true;
        }
        scratch.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run));
        ++s;
        if (s == end_) return lex_fail_end(context, kStrictAfterBackslash);
        switch (*s) {
          case '"':
          case '\\':
          case '/':
            scratch.push_back(static_cast<char>(*s));
            break;
          case 'b':
            scratch.push_back('\b');
            break;
          case 'f':
            scratch.push_back('\f');
            break;
          case 'n':
            scratch.push_back('\n');
            break;
          case 'r':
            scratch.push_back('\r');
            break;
          case 't':
            scratch.push_back('\t');
            break;
          case 'u': {
            ++s;
            const int first = scan_four_hex(s, context);
            if (first < 0) return false;
            std::uint32_t cp = static_cast<std::uint32_t>(first);
            if (first >= 0xD800 && first <= 0xDBFF) {
              // The pair's second half must follow at once.
              if (s == end_) return lex_fail_end(context, kStrictHighSurrogate);
              if (*s != '\\') return lex_fail(s, context, kStrictHighSurrogate);
              ++s;
              if (s == end_) return lex_fail_end(context, kStrictHighSurrogate);
              if (*s != 'u') return lex_fail(s, context, kStrictHighSurrogate);
              ++s;
              const int second = scan_four_hex(s, context);
              if (second < 0) return false;
              if (second < 0xDC00 || second > 0xDFFF) return lex_fail(s - 1, context, kStrictHighSurrogate);
              cp = ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
                   (static_cast<std::uint32_t>(second) - 0xDC00) + 0x10000;
            } else if (first >= 0xDC00 && first <= 0xDFFF) {
              return lex_fail(s - 1, context, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            strict_append_utf8(scratch, cp);
            run = s;
            continue;
          }
          default:
            return lex_fail(s, context, kStrictAfterBackslash);
        }
        ++s;
        run = s;
        continue;
      }
      if (c < 0x20) {
        // The five with a short escape name it too.
        std::string_view short_escape;
        switch (c) {
          case '\b':
            short_escape = " or \\b";
            break;
          case '\t':
            short_escape = " or \\t";
            break;
          case '\n':
            short_escape = " or \\n";
            break;
          case '\f':
            short_escape = " or \\f";
            break;
          case '\r':
            short_escape = " or \\r";
            break;
          default:
            break;
        }
        return lex_fail(s, context,
                        fmt::format("invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}{}", c,
                                    kStrictControlNames[c], c, short_escape));
      }
      // A multi-byte sequence: the ranges of well-formed UTF-8 for the lead byte.
      unsigned char low = 0x80;
      unsigned char high = 0xBF;
      int continuation = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        continuation = 1;
      } else if (c == 0xE0) {
        continuation = 2;
        low = 0xA0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        continuation = 2;
      } else if (c == 0xED) {
        continuation = 2;
        high = 0x9F;
      } else if (c == 0xF0) {
        continuation = 3;
        low = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        continuation = 3;
      } else if (c == 0xF4) {
        continuation = 3;
        high = 0x8F;
      } else {
        return lex_fail(s, context, kStrictIllFormedUtf8);
      }
      ++s;
      for (int i = 0; i < continuation; ++i, ++s) {
        if (s == end_) return lex_fail_end(context, kStrictIllFormedUtf8);
        if (*s < low || *s > high) return lex_fail(s, context, kStrictIllFormedUtf8);
        low = 0x80;
        high = 0xBF;
      }
    }
  }

  bool scan_string(std::string& out, StrictReadContext context) {
    std::string_view text;
    if (!scan_string_view(text, out, context)) return false;
    if (text.data() != out.data()) out.assign(text);
    return true;
  }

  // The number at p_; p_ after it.
  bool scan_number(Number& number, StrictReadContext context) {
    const unsigned char* s = p_;
    const bool negative = *s == '-';
    if (negative) {
      ++s;
      if (s == end_) return lex_fail_end(context, "invalid number; expected digit after '-'");
      if (!strict_is_digit(*s)) return lex_fail(s, context, "invalid number; expected digit after '-'");
    }
    const unsigned char* digits = s;
    std::uint64_t magnitude = 0;
    if (*s == '0') {
      ++s;
    } else {
      // Nineteen digits cannot overflow 64 bits; longer runs are checked below.
      while (s != end_ && strict_is_digit(*s) && s - digits < 19) magnitude = magnitude * 10 + (*s++ - '0');
      while (s != end_ && strict_is_digit(*s)) ++s;
    }
    bool fraction_or_exponent = false;
    if (s != end_ && *s == '.') {
      fraction_or_exponent = true;
      ++s;
      if (s == end_) return lex_fail_end(context, "invalid number; expected digit after '.'");
      if (!strict_is_digit(*s)) return lex_fail(s, context, "invalid number; expected digit after '.'");
      while (s != end_ && strict_is_digit(*s)) ++s;
    }
    if (s != end_ && (*s == 'e' || *s == 'E')) {
      fraction_or_exponent = true;
      ++s;
      if (s == end_) return lex_fail_end(context, "invalid number; expected '+', '-', or digit after exponent");
      if (*s == '+' || *s == '-') {
        ++s;
        if (s == end_) return lex_fail_end(context, "invalid number; expected digit after exponent sign");
        if (!strict_is_digit(*s)) return lex_fail(s, context, "invalid number; expected digit after exponent sign");
      } else if (!strict_is_digit(*s)) {
        return lex_fail(s, context, "invalid number; expected '+', '-', or digit after exponent");
      }
      while (s != end_ && strict_is_digit(*s)) ++s;
    }
    const char* first = reinterpret_cast<const char*>(p_);
    const char* last = reinterpret_cast<const char*>(s);
    p_ = s;
    if (!fraction_or_exponent) {
      const std::size_t count = static_cast<std::size_t>(s - digits);
      bool fits = true;
      if (count > 19) {
        // Twenty digits or more: exact, or out of the integer types.
        const auto [end, ec] = std::from_chars(reinterpret_cast<const char*>(digits), last, magnitude);
        fits = ec == std::errc() && end == last;
      }
      if (fits && !negative) {
        number.kind = Number::Kind::unsigned_integer;
        number.u = magnitude;
        return true;
      }
      if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        number.kind = Number::Kind::integer;
        number.i =
            magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    number.kind = Number::Kind::floating;
    number.d = strict_read_double(first, last);
    return true;
  }

  // ---- values

  // The value at p_ (white space first) into `slot`; `open` containers enclose it. `repeats`:
  // an object here may repeat a key, the later value kept.
  bool parse_value(J& slot, int open, bool repeats) {
    skip_space();
    if (p_ == end_) return token_error(StrictReadContext::value);
    switch (*p_) {
      case '{':
        return parse_object(slot, open, repeats);
      case '[':
        return parse_array(slot, open);
      case '"': {
        slot = J(J::value_t::string);
        return scan_string(slot.template get_ref<string_t&>(), StrictReadContext::value);
      }
      case 't':
      case 'f':
      case 'n': {
        const auto literal = scan_literal(StrictReadContext::value);
        if (!literal) return false;
        if (*literal == StrictToken::literal_null)
          slot = nullptr;
        else
          slot = *literal == StrictToken::literal_true;
        return true;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        const unsigned char* first = p_;
        Number number;
        if (!scan_number(number, StrictReadContext::value)) return false;
        switch (number.kind) {
          case Number::Kind::unsigned_integer:
            slot = number.u;
            break;
          case Number::Kind::integer:
            slot = number.i;
            break;
          case Number::Kind::floating:
            if (!std::isfinite(number.d)) {
              error_ = tool_error_parse(fmt::format(
                  "[json.exception.out_of_range.406] number overflow parsing '{}'",
                  std::string_view(reinterpret_cast<const char*>(first), static_cast<std::size_t>(p_ - first))));
              return false;
            }
            slot = number.d;
            break;
        }
        return true;
      }
      default:
        return token_error(StrictReadContext::value);
    }
  }

  bool too_deep(int open) {
    if (open < kJsonStrictMaxDepth) return false;
    error_ = tool_error_parse(fmt::format("nesting deeper than {} levels", kJsonStrictMaxDepth));
    return true;
  }

  bool parse_array(J& slot, int open) {
    if (too_deep(open)) return false;
    ++p_;
    slot = J(J::value_t::array);
    auto& elements = slot.template get_ref<array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      elements.emplace_back();
      if (!parse_value(elements.back(), open + 1, false)) return false;
      skip_space();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return token_error(StrictReadContext::array);
    }
  }

  bool parse_object(J& slot, int open, bool repeats) {
    if (too_deep(open)) return false;
    ++p_;
    slot = J(J::value_t::object);
    auto& members = slot.template get_ref<object_t&>();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      if (p_ == end_ || *p_ != '"') return token_error(StrictReadContext::object_key);
      std::string_view key;
      if (!scan_string_view(key, key_scratch_, StrictReadContext::object_key)) return false;
      // Only the value of the named top-level member may repeat its keys.
      const bool child_repeats = open == 0 && !later_wins_member_.empty() && key == later_wins_member_;
      J* member = nullptr;
      if constexpr (std::is_same_v<J, Json>) {
        // A free-form object is written in key order, so the new key most often goes last.
        const std::size_t before = members.size();
        auto it = members.emplace_hint(members.end(), std::string(key), nullptr);
        if (members.size() == before && !repeats) return duplicate(key);
        member = &it->second;
      } else {
        auto [it, inserted] = members.emplace(std::string(key), nullptr);
        if (!inserted && !repeats) return duplicate(key);
        member = &it->second;
      }
      skip_space();
      if (p_ == end_ || *p_ != ':') return token_error(StrictReadContext::object_separator);
      ++p_;
      if (!parse_value(*member, open + 1, child_repeats)) return false;
      skip_space();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return token_error(StrictReadContext::object);
    }
  }

  bool duplicate(std::string_view key) {
    error_ = tool_error_parse(fmt::format("duplicate field `{}`", key));
    return false;
  }

  const unsigned char* begin_;
  const unsigned char* end_;
  const unsigned char* p_;
  std::string_view later_wins_member_;
  std::string key_scratch_;
  Error error_;
};

template <typename J>
Result<J> parse_strict_json_text(std::string_view text, std::string_view later_wins_member = {}) {
  // A value too large for memory is refused like any other text that cannot be read.
  try {
    return JsonStrictParser<J>(text, later_wins_member).run();
  } catch (const std::exception& e) {
    return fail(tool_error_parse(e.what()));
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_strict_json_text<Json>(text); }
Result<Json> parse_json_strict_later_wins_in(std::string_view text, std::string_view member) {
  return parse_strict_json_text<Json>(text, member);
}
Result<OrderedJson> parse_ordered_json_strict(std::string_view text) {
  return parse_strict_json_text<OrderedJson>(text);
}

}  // namespace zorvik
