#include "base/whatwg_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/unicode.h"

namespace zorvik::whatwg_url {

namespace {

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{
    {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The percent-encode sets of the standard, for ASCII bytes; every byte above 0x7E is in all.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }

bool in_set(unsigned char b, EncodeSet set) {
  if (in_c0_control_set(b)) return true;
  const char c = static_cast<char>(b);
  switch (set) {
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(b, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(b, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(b, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (!in_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  out.push_back('%');
  out.push_back(kHexUpper[b >> 4]);
  out.push_back(kHexUpper[b & 0xF]);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// --- hosts ---------------------------------------------------------------------------------

bool is_forbidden_host_byte(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || b < 0x20 || c == '%' || b == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// An IPv4 number; values above 2^32 are clamped there, which every caller refuses alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c))
      digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c))
      digit = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(input[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (p < input.size() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (p >= input.size() || !is_ascii_digit(input[p])) return std::nullopt;
        while (p < input.size() && is_ascii_digit(input[p])) {
          const unsigned number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < input.size() && input[p] == ':') {
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialized with the first longest run of two or more zero pieces compressed.
  std::optional<std::size_t> skip;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      skip = i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  constexpr char kHexLower[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (skip && *skip == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = address[i];
    do {
      hex.insert(hex.begin(), kHexLower[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// UTS #46 processing with the options the URL standard gives: hyphens, lengths and empty
// labels are not checked; bidi and joiner rules are; nontransitional mapping.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain))
      punycode = punycode || (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
                              label[2] == '-' && label[3] == '-');
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status), &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = unicode::to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_byte)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
std::string cleaned_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  return input;
}

// "scheme://user:password@host:port", each part only when present.
std::string scheme_and_authority(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out.push_back('@');
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
  const std::string input = cleaned_input(text);

  // Scheme.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  std::size_t p = 0;
  Url url;
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    url.scheme.push_back(lower(input[p]));
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  ++p;
  const auto special = std::find_if(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                                    [&](const SpecialScheme& s) { return s.name == url.scheme; });
  if (special == kSpecialSchemes.end()) return std::nullopt;
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };

  // Special authority: any run of slashes and backslashes is passed over.
  while (p < input.size() && is_slash(input[p])) ++p;

  // Authority: the last "@" before the end of the authority ends the user information.
  std::size_t end = p;
  while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
  const std::string_view authority = std::string_view(input).substr(p, end - p);
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    bool password_seen = false;
    for (char c : userinfo) {
      std::string& target = password_seen ? url.password : url.username;
      if (c == ':' && !password_seen) {
        password_seen = true;
        continue;
      }
      append_encoded(target, static_cast<unsigned char>(c), EncodeSet::userinfo);
    }
  }

  // Host and port: a ":" outside brackets starts the port.
  std::size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[')
      inside_brackets = true;
    else if (host_port[i] == ']')
      inside_brackets = false;
    else if (host_port[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (port != special->default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  p = end;

  // Path: "/" and "\" both separate segments; dot segments are resolved.
  if (p < input.size() && is_slash(input[p])) ++p;
  std::string buffer;
  while (true) {
    const bool at_end = p >= input.size();
    const char c = at_end ? '\0' : input[p];
    if (at_end || is_slash(c) || c == '?' || c == '#') {
      if (is_double_dot(buffer)) {
        if (!url.path.empty()) url.path.pop_back();
        if (!is_slash(c) || at_end) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!is_slash(c) || at_end) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (at_end || c == '?' || c == '#') break;
    } else {
      append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
    }
    ++p;
  }
  if (p < input.size() && input[p] == '?') {
    ++p;
    url.query.emplace();
    while (p < input.size() && input[p] != '#')
      append_encoded(*url.query, static_cast<unsigned char>(input[p++]), EncodeSet::special_query);
  }
  if (p < input.size() && input[p] == '#') {
    ++p;
    url.fragment.emplace();
    while (p < input.size()) append_encoded(*url.fragment, static_cast<unsigned char>(input[p++]), EncodeSet::fragment);
  }
  return url;
}

std::optional<Url> parse(std::string_view text, const Url& base) {
  const std::string input = cleaned_input(text);
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };

  // A scheme of its own makes the text absolute, except the base's own scheme without slashes
  // after it ("https:path"), which the standard reads as relative.
  std::string_view rest = input;
  std::size_t p = 0;
  if (!input.empty() && is_ascii_alpha(input[0])) {
    while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                                input[p] == '-' || input[p] == '.'))
      ++p;
    if (p < input.size() && input[p] == ':') {
      std::string scheme = input.substr(0, p);
      for (char& c : scheme) c = lower(c);
      rest = std::string_view(input).substr(p + 1);
      if (scheme != base.scheme || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]))) return parse(input);
    } else {
      rest = input;
    }
  }
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return parse(base.scheme + ":" + std::string(rest));

  // Everything else keeps the base's authority; the text is joined to the part of the base it
  // replaces and the whole read again, which resolves dot segments and encodes as usual.
  std::string joined = scheme_and_authority(base);
  std::string base_path;
  for (const auto& segment : base.path) base_path += "/" + segment;
  if (rest.empty()) {
    joined += base_path;
    if (base.query) joined += "?" + *base.query;
  } else if (is_slash(rest[0])) {
    joined += rest;
  } else if (rest[0] == '?') {
    joined += base_path;
    joined += rest;
  } else if (rest[0] == '#') {
    joined += base_path;
    if (base.query) joined += "?" + *base.query;
    joined += rest;
  } else {
    // The base's last segment is replaced.
    for (std::size_t i = 0; i + 1 < base.path.size(); ++i) joined += "/" + base.path[i];
    joined += "/";
    joined += rest;
  }
  return parse(joined);
}

std::string origin(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

std::string serialize(const Url& url) {
  std::string out = scheme_and_authority(url);
  for (const auto& segment : url.path) out += "/" + segment;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

QueryPairs parse_form_urlencoded(std::string_view text) {
  QueryPairs pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string piece(text.substr(start, amp - start));
    start = amp + 1;
    if (piece.empty()) continue;
    std::replace(piece.begin(), piece.end(), '+', ' ');
    const std::size_t eq = piece.find('=');
    const std::string name = piece.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    pairs.emplace_back(unicode::to_valid_utf8(percent_decode(name)), unicode::to_valid_utf8(percent_decode(value)));
  }
  return pairs;
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
  const auto encode = [](std::string& out, std::string_view text) {
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHexUpper[b >> 4]);
        out.push_back(kHexUpper[b & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

}  // namespace zorvik::whatwg_url
