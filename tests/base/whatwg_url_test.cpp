// URL parsing and writing by the WHATWG rules for the web schemes, and the form-encoded query.
#include "base/whatwg_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvik::whatwg_url {
namespace {

// Runs a text through parse and then serialize, so one string comparison checks both directions. A
// text that parse refuses comes back as nullopt, which no written URL can be mistaken for.
std::optional<std::string> reparsed(std::string_view text) {
  auto url = parse(text);
  if (!url) return std::nullopt;
  return serialize(*url);
}

TEST(WhatwgUrl, ParsesAndWritesLikeTheStandard) {
  const std::pair<const char*, const char*> cases[] = {
      // Scheme and slashes: any run of "/" and "\" opens the authority of a web scheme.
      {"HTTPS://EXAMPLE.com", "https://example.com/"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:///example.com", "https://example.com/"},
      {"https:\\\\a.com\\b\\c", "https://a.com/b/c"},
      {"  https://a.com/\x01", "https://a.com/"},
      {"https://a.\tcom/x\ny", "https://a.com/xy"},
      // Ports: the default is dropped, leading zeros are read, an empty port is no port.
      {"https://a.com:443/", "https://a.com/"},
      {"https://a.com:0443/", "https://a.com/"},
      {"http://a.com:80/x", "http://a.com/x"},
      {"http://a.com:8080", "http://a.com:8080/"},
      {"https://a.com:/", "https://a.com/"},
      {"https://a.com:65536", nullptr},
      {"https://a.com:12a", nullptr},
      // User information: the last "@" ends it; an empty one disappears.
      {"https://@a.com", "https://a.com/"},
      {"https://:@a.com", "https://a.com/"},
      {"https://u:p@a.com", "https://u:p@a.com/"},
      {"https://a@b@c.com", "https://a%40b@c.com/"},
      {"https://u@", nullptr},
      // Hosts: percent-decoded, mapped by IDNA, checked for forbidden code points.
      {"https://ex%41mple.com", "https://example.com/"},
      {"https://\xC3\x84\xC3\x96.com", "https://xn--4ca0b.com/"},
      {"https://fa\xC3\x9F.de", "https://xn--fa-hia.de/"},
      {"https://\xEF\xBC\xA5\xEF\xBC\xB8.com", "https://ex.com/"},
      {"https://xn--nxasmq6b.com", "https://xn--nxasmq6b.com/"},
      {"https://xn--a.com", nullptr},
      {"https://a-.com", "https://a-.com/"},
      {"https://a..b", "https://a..b/"},
      {"https://a_b.com", "https://a_b.com/"},
      {"https://a.com.", "https://a.com./"},
      {"https://a%20b.com", nullptr},
      {"https://a%2Fb.com", nullptr},
      {"https://a<b.com", nullptr},
      {"https://a^b.com", nullptr},
      {"https://%FF.com", nullptr},
      // IPv4: the last part ends in a number; hexadecimal and octal parts; short forms.
      {"https://1.2.3", "https://1.2.0.3/"},
      {"https://0x7f.1", "https://127.0.0.1/"},
      {"https://4294967295", "https://255.255.255.255/"},
      {"https://1.256", "https://1.0.1.0/"},
      {"https://0x.0x.0", "https://0.0.0.0/"},
      {"https://1.2.3.a", "https://1.2.3.a/"},
      {"https://4294967296", nullptr},
      {"https://256.1", nullptr},
      {"https://09.1", nullptr},
      {"https://1.2.3.4.5", nullptr},
      {"https://a.0x", nullptr},
      // IPv6: compressed at the first longest run of zeros, embedded IPv4 written in hex.
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
      {"https://[0:0:0:0:0:0:0:0]", "https://[::]/"},
      {"https://[::ffff:192.168.0.1]/x", "https://[::ffff:c0a8:1]/x"},
      {"https://[::1:2:3:4:5:6:7]", "https://[0:1:2:3:4:5:6:7]/"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"https://[1:2:3:4:5:6:7:8:9]", nullptr},
      {"https://[g::1]", nullptr},
      {"https://[::1", nullptr},
      // Paths: dot segments in any spelling, the path percent-encode set.
      {"https://a.com/a/./b/../c", "https://a.com/a/c"},
      {"https://a.com/%2e%2E/x", "https://a.com/x"},
      {"https://a.com/a/.%2e/b", "https://a.com/b"},
      {"https://a.com/a/b/..", "https://a.com/a/"},
      {"https://a.com/ x\"<>`{}", "https://a.com/%20x%22%3C%3E%60%7B%7D"},
      {"https://a.com/\xC3\xA9", "https://a.com/%C3%A9"},
      {"https://a.com/%zz", "https://a.com/%zz"},
      // Query and fragment.
      {"https://a.com?", "https://a.com/?"},
      {"https://a.com/'q?x='y", "https://a.com/'q?x=%27y"},
      {"https://a.com#f?g", "https://a.com/#f?g"},
      // Only the web schemes are parsed.
      {"ftp://x.com:21/", "ftp://x.com/"},
      {"wss://x.com:443", "wss://x.com/"},
      {"file:///etc/passwd", nullptr},
      {"mailto:a@b.com", nullptr},
      {"1https://a.com", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& [input, expected] : cases) {
    // The null check has to come before the conversion, because building a std::string from a null
    // pointer is undefined. The input is streamed so that a failure names its row, and EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(reparsed(input), expected ? std::optional<std::string>(expected) : std::nullopt) << input;
  }
}

// Both results of parse are dereferenced unchecked, so the inputs here must be ones that parse
// accepts.
TEST(WhatwgUrl, OriginLeavesOutTheDefaultPort) {
  // The host comes out in lower case, 443 goes because it is the default of https, and the path
  // and query are no part of an origin.
  EXPECT_EQ(origin(*parse("https://Proxy.Example:443/v1?q")), "https://proxy.example");
  EXPECT_EQ(origin(*parse("https://127.0.0.1:8443/v1")), "https://127.0.0.1:8443");
}

TEST(WhatwgUrl, FormEncodingRoundTrips) {
  // The empty piece between the two "&" yields no pair, "+" and "%20" both read as a space, and
  // "%zz" stays as written because it is no valid escape. "flag" without "=" gets an empty value,
  // "=x" an empty name. The lone byte FF is not valid UTF-8 and turns into U+FFFD, the bytes EF BF
  // BD.
  const QueryPairs pairs = parse_form_urlencoded("b=2&&a=1&a+b=c%20d&%zz=&flag&=x&%FF=%E2%82%AC");
  EXPECT_EQ(pairs, (QueryPairs{{"b", "2"},
                               {"a", "1"},
                               {"a b", "c d"},
                               {"%zz", ""},
                               {"flag", ""},
                               {"", "x"},
                               {"\xEF\xBF\xBD", "\xE2\x82\xAC"}}));
  // The pairs survive the trip, not the spelling: "c%20d" is written "c+d", the literal "%" of
  // "%zz" becomes "%25", "flag" gains its "=", and the replaced byte is written as the three bytes
  // of U+FFFD.
  EXPECT_EQ(serialize_form_urlencoded(pairs), "b=2&a=1&a+b=c+d&%25zz=&flag=&=x&%EF%BF%BD=%E2%82%AC");
  // Of the punctuation in this name only "*", "-", "." and "_" stay bare; the rest is escaped, as
  // are "/" and "?" in the value.
  EXPECT_EQ(serialize_form_urlencoded({{"*-._~!'()", "x/y?z"}}), "*-._%7E%21%27%28%29=x%2Fy%3Fz");
  // An empty text and a text of separators alone both give no pairs at all, rather than one pair
  // with an empty name and value.
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_TRUE(parse_form_urlencoded("&&").empty());
}

TEST(WhatwgUrl, ReferencesResolveAgainstTheirBase) {
  // The base has a port that is not the default, two folders, a query and a fragment, so each
  // expected value shows which of these parts the reference inherited and which it replaced.
  const auto base = parse("https://a.com:8443/d1/d2/file?q=1#f");
  // The loop below dereferences the base for each row, so the test must stop here if it did not
  // parse.
  ASSERT_TRUE(base);
  // Expected values as a standard-conforming reader gives them.
  const std::pair<const char*, const char*> cases[] = {
      {"/x?y", "https://a.com:8443/x?y"},
      {"x/../y", "https://a.com:8443/d1/d2/y"},
      {"../z", "https://a.com:8443/d1/z"},
      {"../../../../z", "https://a.com:8443/z"},
      {"?n", "https://a.com:8443/d1/d2/file?n"},
      {"#g", "https://a.com:8443/d1/d2/file?q=1#g"},
      {"", "https://a.com:8443/d1/d2/file?q=1"},
      {"//b.com/p", "https://b.com/p"},
      {"https:rel", "https://a.com:8443/d1/d2/rel"},
      {"https:/abs", "https://a.com:8443/abs"},
      {"HTTPS://c.com/", "https://c.com/"},
      {"http://d.com/", "http://d.com/"},
      {"\\\\e.com\\p", "https://e.com/p"},
      {"./%2e/k", "https://a.com:8443/d1/d2/k"},
      {"  /t  ", "https://a.com:8443/t"},
      {"/a b", "https://a.com:8443/a%20b"},
      {"//", nullptr},
      {"https://[::1", nullptr},
      {"mailto:x@y.com", nullptr},
  };
  for (const auto& [reference, expected] : cases) {
    auto resolved = parse(reference, *base);
    // Refusals take their own branch, since a null expected text can be neither compared with a
    // string nor matched by a resolved URL.
    if (expected == nullptr) {
      EXPECT_FALSE(resolved) << reference;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a reference
      // wrongly refused therefore ends the test and leaves the later rows unchecked.
      ASSERT_TRUE(resolved) << reference;
      EXPECT_EQ(serialize(*resolved), expected) << reference;
    }
  }
}

}  // namespace
}  // namespace zorvik::whatwg_url
