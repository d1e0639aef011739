// Addresses read, checked and rebuilt by the one URL parser of the program (libcurl's). Used by
// the model proxy and account addresses, the pages' security policy and the deep-link router.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;

namespace zorvik::net {

enum class UrlPart { scheme, user, password, host, port, path, query, fragment };

// How forgiving the reading is; the defaults take only the schemes the parser knows, with "//".
struct UrlReading {
  bool any_scheme = false;    // schemes of our own, such as the deep links'
  bool no_authority = false;  // "scheme:path" without "//" and a host
  bool allow_space = false;   // a blank typed into a link is part of it
};

class Url {
 public:
  // None when the text does not read as a URL.
  static std::optional<Url> parse(std::string_view text, UrlReading reading = {});

  // A part as the URL writes it (percent escapes kept); none when the URL has none.
  std::optional<std::string> part(UrlPart part) const;
  // Puts the value in place of the part as given, or removes the part (none); false when the
  // parser refuses the value.
  bool set(UrlPart part, std::optional<std::string_view> value);
  // The whole address as the parser writes it.
  std::optional<std::string> text() const;

 private:
  struct Release {
    void operator()(Curl_URL* url) const;
  };
  explicit Url(Curl_URL* url) : url_(url) {}
  std::unique_ptr<Curl_URL, Release> url_;
};

}  // namespace zorvik::net
