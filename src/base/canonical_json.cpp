#include "base/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/unicode.h"

namespace zorvik {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_decimal(std::string& out, auto value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Whether any of the eight bytes of `word` is a control character, a quotation mark or a
// backslash: the bytes a JSON text must escape. Each test is exact for the word as a whole.
bool canonical_word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return below_space || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

}  // namespace

bool append_canonical_json_text(std::string& out, std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of bytes that need no escape are copied whole; most texts are one such run, passed over
  // eight bytes at a time.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (canonical_word_needs_escape(word)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
  return true;
}

void append_canonical_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buffer[40];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The value is 0.d1d2...dk × 10^n.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_decimal(out, n - 1);
  }
}

CanonicalJsonWriter::CanonicalJsonWriter(std::size_t reserve) { out_.reserve(reserve); }

void CanonicalJsonWriter::fault(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

void CanonicalJsonWriter::before_value() {
  if (first_.empty()) {
    if (done_) fault("more than one top-level value");
    done_ = true;
    return;
  }
  if (is_object_.back()) {
    if (!key_pending_) fault("object member without a name");
    key_pending_ = false;
    return;
  }
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

CanonicalJsonWriter& CanonicalJsonWriter::key(std::string_view name) {
  if (first_.empty() || !is_object_.back() || key_pending_) {
    fault("member name outside an object");
    return *this;
  }
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (!append_canonical_json_text(out_, name)) fault("member name is not valid UTF-8");
  out_ += ':';
  key_pending_ = true;
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  is_object_.push_back(true);
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  is_object_.push_back(false);
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::end_object() {
  if (first_.empty() || !is_object_.back() || key_pending_) {
    fault("unbalanced object");
    return *this;
  }
  out_ += '}';
  first_.pop_back();
  is_object_.pop_back();
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::end_array() {
  if (first_.empty() || is_object_.back()) {
    fault("unbalanced array");
    return *this;
  }
  out_ += ']';
  first_.pop_back();
  is_object_.pop_back();
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::text(std::string_view value) {
  before_value();
  if (!append_canonical_json_text(out_, value)) fault("text is not valid UTF-8");
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::u64(std::uint64_t value) {
  before_value();
  append_decimal(out_, value);
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::i64(std::int64_t value) {
  before_value();
  append_decimal(out_, value);
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::f64(double value) {
  before_value();
  append_canonical_json_double(out_, value);
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

CanonicalJsonWriter& CanonicalJsonWriter::text_array(const std::vector<std::string>& values) {
  begin_array();
  for (const auto& v : values) text(v);
  return end_array();
}

CanonicalJsonWriter& CanonicalJsonWriter::value(const Json& root) {
  // Written without recursion, one open container per frame, so any depth fits a fixed stack.
  struct Frame {
    const Json* node;
    Json::const_iterator next;
  };
  std::vector<Frame> open;
  auto write = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        null();
        return;
      case Json::value_t::boolean:
        boolean(v.get<bool>());
        return;
      case Json::value_t::number_unsigned:
        u64(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_integer:
        i64(v.get<std::int64_t>());
        return;
      case Json::value_t::number_float:
        f64(v.get<double>());
        return;
      case Json::value_t::string:
        text(v.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        begin_array();
        open.push_back({&v, v.begin()});
        return;
      case Json::value_t::object:
        // The object's map keeps its keys in ascending byte order (std::string compares as
        // unsigned bytes), which is the canonical order.
        begin_object();
        open.push_back({&v, v.begin()});
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        before_value();
        fault("value has no JSON form");
        return;
    }
  };
  write(root);
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.node->end()) {
      if (top.node->is_object()) {
        end_object();
      } else {
        end_array();
      }
      open.pop_back();
      continue;
    }
    const auto at = top.next++;
    if (top.node->is_object()) key(at.key());
    write(*at);  // may grow `open`: `top` is not used after this
  }
  return *this;
}

Result<std::string> CanonicalJsonWriter::finish() && {
  if (error_.empty() && (!first_.empty() || !done_)) error_ = "unfinished JSON value";
  if (!error_.empty()) return fail(Error{"serialization_failed", "canonical JSON: " + error_});
  return std::move(out_);
}

Result<std::string> canonical_json(const Json& value) {
  CanonicalJsonWriter writer;
  writer.value(value);
  return std::move(writer).finish();
}

}  // namespace zorvik
