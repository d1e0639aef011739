/*
 * Parses, reads and edits URLs through libcurl's URL API: parse fills the one handle a Url holds,
 * part and text read from it, and set changes it in place, with a refusal by libcurl returned as
 * nullopt or false.
 */
#include "net/url.h"

#include <curl/curl.h>

namespace zorvik::net {

namespace {

CURLUPart curl_part(UrlPart part) {
  switch (part) {
    case UrlPart::scheme:
      return CURLUPART_SCHEME;
    case UrlPart::user:
      return CURLUPART_USER;
    case UrlPart::password:
      return CURLUPART_PASSWORD;
    case UrlPart::host:
      return CURLUPART_HOST;
    case UrlPart::port:
      return CURLUPART_PORT;
    case UrlPart::path:
      return CURLUPART_PATH;
    case UrlPart::query:
      return CURLUPART_QUERY;
    case UrlPart::fragment:
      return CURLUPART_FRAGMENT;
  }
  return CURLUPART_URL;
}

// The text is allocated by libcurl, so it is copied before curl_free. With flags 0 no default is
// filled in: a port the URL does not spell out gives nullopt, not 443.
std::optional<std::string> get(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

void Url::Release::operator()(Curl_URL* url) const { curl_url_cleanup(url); }

std::optional<Url> Url::parse(std::string_view text, UrlReading reading) {
  Url url(curl_url());
  if (!url.url_) return std::nullopt;
  // Zero is the strictest reading; each option lifts one of libcurl's refusals.
  unsigned int flags = 0;
  if (reading.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  if (reading.no_authority) flags |= CURLU_NO_AUTHORITY;
  if (reading.allow_space) flags |= CURLU_ALLOW_SPACE;
  // A view need not end in a NUL, which libcurl's C string requires.
  const std::string owned(text);
  if (curl_url_set(url.url_.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return url;
}

std::optional<std::string> Url::part(UrlPart part) const { return get(url_.get(), curl_part(part)); }

bool Url::set(UrlPart part, std::optional<std::string_view> value) {
  const std::optional<std::string> owned(value);
  // A null pointer makes libcurl remove the part, so nullopt clears it.
  return curl_url_set(url_.get(), curl_part(part), owned ? owned->c_str() : nullptr, 0) == CURLUE_OK;
}

std::optional<std::string> Url::text() const { return get(url_.get(), CURLUPART_URL); }

}  // namespace zorvik::net
