// URLs of the web schemes parsed and written by the WHATWG URL rules, and the query form
// application/x-www-form-urlencoded. Used where a URL or an origin is compared (owner requests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::whatwg_url {

// A parsed URL of a special scheme other than "file": http, https, ws, wss or ftp.
struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded, may be empty
  std::string password;               // percent-encoded, may be empty
  std::string host;                   // serialized: domain, dotted IPv4 or bracketed IPv6
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // percent-encoded segments; at least one
  std::optional<std::string> query;   // without "?"; empty when the URL ends in "?"
  std::optional<std::string> fragment;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Parses an absolute URL without a base. None when the text is not a valid URL, and also for
// every scheme this parser does not handle (file and the non-special schemes), since no caller
// accepts them.
std::optional<Url> parse(std::string_view text);
// Parses `text` as a reference against `base`, as a redirect's Location is read: an absolute URL
// of a web scheme stands alone; "//host..." takes the base's scheme; "/path", "path", "?query",
// "#fragment" and the empty text take what they do not name from the base. None when the result
// is not a valid URL of a web scheme.
std::optional<Url> parse(std::string_view text, const Url& base);

// The URL's text: scheme "://" [user [":" password] "@"] host [":" port] path ["?" query] ["#" fragment].
std::string serialize(const Url& url);
// scheme "://" host [":" port]
std::string origin(const Url& url);

// The name/value pairs of a form-encoded text ("+" is a space, "%XX" a byte, ill-formed
// UTF-8 replaced by U+FFFD); empty names and values are kept, empty pieces skipped.
QueryPairs parse_form_urlencoded(std::string_view text);
// The pairs in order as "name=value&...", every byte but ASCII letters, digits, "*", "-",
// "." and "_" percent-encoded and the space written "+".
std::string serialize_form_urlencoded(const QueryPairs& pairs);

}  // namespace zorvik::whatwg_url
