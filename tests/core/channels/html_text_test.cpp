// Message bodies in HTML reduced to the text the scanner, the router and the model see, and the
// marks that tell the system's own chat texts from the owner's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/html_text.h"

namespace zorvik::channels {
namespace {

TEST(HtmlToText, KeepsLineBreaksOfParagraphsAndDropsEveryOtherTag) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>Hello&nbsp;&nbsp;world</p><p>Second</p>", "Hello world\nSecond"},
      {"a<br>b", "a\nb"},
      {"a<br/>b", "a\nb"},
      {"a<BR >b", "a\nb"},
      {"a<Div class=\"x\">b", "a\nb"},
      {"a<span>b</span>c", "abc"},
      {"x</div>y", "xy"},
      {"<p class=\"q\">x</p>y", "x\ny"},
      {"<p>one</p>\n\n\n<p>two</p>", "one\ntwo"},
      // Text between a "<" and the next ">" counts as a tag.
      {"1 < 2 and 3 > 2", "1 2"},
      {"a > b", "a b"},
      {"tail <b", "tail"},
      // The look-ahead reads at most four scalars, whatever they are.
      {"<\xC3\xA9"
       "br>x",
       "x"},
      {"<br", ""},
      {"<p>  \t </p><div></div>", ""},
      {"", ""},
      {"  line\xC2\xA0one \r\n\tline\xE2\x80\x83two  ", "line one\nline two"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, DecodesSixEntitiesInOrderAndNoOthers) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&amp;nbsp;", "&nbsp;"},
      {"&quot;q&quot; &#39;s&#39;", "\"q\" 's'"},
      {"&#x27; &apos; &#60; &LT;", "&#x27; &apos; &#60; &LT;"},
      // Decoded after the tags are gone: an escaped tag is text, not a tag.
      {"&lt;script&gt;x", "<script>x"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlToText, HostileBodiesEndSmallAndWellFormed) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::string html;
    std::string text;
  };
  std::string amps;
  for (std::size_t i = 0; i < kMiB / 5; ++i) amps += "&amp;";
  const std::vector<Case> cases = {
      {"1 MiB after an unclosed <", "kept<" + std::string(kMiB, 'x') + "<br" + std::string(kMiB, 'y'), "kept"},
      {"1 MiB of &amp;", amps, std::string(kMiB / 5, '&')},
      {"angle runs", "<<<<>>>>a<<<<>>>>", "a"},
      {"NUL bytes", std::string("a\0<b>\0c", 7), std::string("a\0\0c", 4)},
      {"NUL bytes inside a tag", std::string("a<\0br>b", 7), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = html_to_text(c.html);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(text.size(), c.html.size());
  }
}

TEST(HtmlToText, TurnsIllFormedBytesIntoReplacementCharacters) {
  EXPECT_EQ(html_to_text("a\xFF<p>b"), "a\xEF\xBF\xBD\nb");
}

TEST(HtmlContentType, IsHtmlInAnyAsciiCaseOnly) {
  EXPECT_TRUE(is_html_content_type("html"));
  EXPECT_TRUE(is_html_content_type("HTML"));
  EXPECT_TRUE(is_html_content_type("hTmL"));
  EXPECT_FALSE(is_html_content_type("text"));
  EXPECT_FALSE(is_html_content_type(" html"));
  EXPECT_FALSE(is_html_content_type(""));
}

TEST(OwnTextMarkers, RecogniseTheSystemsOwnTextsAtTheStartOnly) {
  for (const char* text : {"▶ started", "✓ done", "✗ failed", "⏸ held", "🛡 refused"}) {
    EXPECT_TRUE(starts_with_own_marker(text)) << text;
  }
  for (const char* text : {"✓done", " ✓ done", "done ✓ ", "", "hello"}) {
    EXPECT_FALSE(starts_with_own_marker(text)) << text;
  }
}

}  // namespace
}  // namespace zorvik::channels
