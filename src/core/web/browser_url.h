// Which URLs a browser may be sent to: web schemes only, a host, no credentials, and nothing
// local or private. Used by the default-browser opening of the launcher and meant for the
// managed browser's navigation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::web {

inline constexpr std::string_view kLocalNetworkRefusal =
    "managed browser automation cannot reach localhost, private networks, or cloud metadata; use an explicitly "
    "stepped-up host path";

inline constexpr std::size_t kBrowserUrlMaxChars = 2048;

struct BrowserUrl {
  std::string url;            // the caller's text without white space at either end, letter case kept
  std::string host;           // as the browser will read it: WHATWG-normalised, lower case, no brackets
  bool host_is_name = false;  // not an IP address
};

// The URL rules, in order; the first one broken is the "invalid_args" refusal. The host is tested
// as written and again as a browser reads it, so that "127.1", "2130706433" or "0x7f.0.0.1" are
// refused as the loopback address they are.
Result<BrowserUrl> classify_browser_url(std::string_view text);

// Whether a host (lower case, no brackets) is one the outbound rule forbids: a local, metadata
// or wildcard-DNS name, or an address that is not public by the one table of public_address.h.
bool is_refused_browser_host(std::string_view host);

// For a host that is a name: looks it up (lookup_host: at most 3 s, off the calling thread) and
// refuses it when any address it gives is not public. A name that does not resolve in time, or not at
// all, goes on: the browser cannot reach it either.
Result<void> check_resolved_browser_host(const BrowserUrl& url);

}  // namespace zorvik::web
