// The writing half: the block rules, the paragraph markup, the fresh package byte for byte, the
// append point and the package rewrite that copies every other entry's compressed bytes.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/documents/docx_fixture.h"
#include "core/documents/package.h"
#include "core/documents/writer.h"
#include "support/test_support.h"

namespace zorvik::documents {
namespace {

namespace fs = std::filesystem;
using test::entry_text;
using test::fixture;
using test::golden;
using test::raw_entries;

// Runs both stages, reading the argument and building the markup, and folds the result into one
// string: "code: message" from the first stage that fails, or the XML. Callers can tell them apart
// because the markup begins with "<w:p". The declaration is what gets written into the paragraphs
// when w is not bound around them.
std::string blocks_outcome(const Json& blocks, DocxStyleSupport support = DocxStyleSupport::all(),
                           std::string_view declaration = "") {
  auto read = read_blocks_argument(blocks);
  if (!read) return read.error().code + ": " + read.error().message;
  auto built = build_docx_blocks(*read, support, declaration);
  if (!built) return built.error().code + ": " + built.error().message;
  return built->xml;
}

Json items(std::size_t n, const std::string& text = "x") { return Json(std::vector<std::string>(n, text)); }

TEST(DocxWriting, BlockRulesAreCheckedInOrderWithTheirMessages) {
  const std::string text300(300, 'a');
  Json blocks400 = Json::array();
  // 400 blocks of 300 characters make 120000, which meets the block limit and the text limit at
  // the same time and must still pass.
  for (int i = 0; i < 400; ++i) blocks400.push_back({{"type", "paragraph"}, {"text", text300}});
  Json blocks401 = blocks400;
  // A spacer adds no text, so the total stays at 120000 and the block count alone is exceeded.
  blocks401.push_back({{"type", "spacer"}});
  Json over = blocks400;
  // The last block grows to 301 characters, so the total becomes 120001 while the count stays at
  // 400.
  over[399]["text"] = text300 + "b";
  // Some cases break two rules to pin which is reported first: a bad align wins over an unknown
  // type, and blank text wins over a bad heading level. Others sit just past a limit, such as
  // levels 0 and 4 around the range 1 to 3, or 20001 characters. Block and item numbers in the
  // messages start at 1, so a bad second element is "block #2".
  const struct {
    const char* name;
    Json blocks;
    std::string expected;  // an error, or "ok"
  } cases[] = {
      {"not an array", Json::object(), "invalid_args: blocks must be an array"},
      {"not an object", Json::array({Json::object({{"type", "spacer"}}), 3}),
       "invalid_args: block #2 must be an object"},
      {"none", Json::array(), "invalid_args: blocks must contain at least one block"},
      {"400 blocks of 300 characters", blocks400, "ok"},
      {"401 blocks", blocks401, "invalid_args: a document may have at most 400 blocks"},
      {"120001 characters", over, "document_too_large: the document text exceeds 120000 characters"},
      {"align before type", Json::array({{{"type", "nonsense"}, {"align", "middle"}}}),
       "invalid_args: block #1: align must be left, center, or right, not \"middle\""},
      {"align case", Json::array({{{"type", "paragraph"}, {"text", "t"}, {"align", "Center"}}}),
       "invalid_args: block #1: align must be left, center, or right, not \"Center\""},
      {"type case", Json::array({{{"type", "Title"}, {"text", "t"}}}),
       "invalid_args: block #1: unknown block type \"Title\"; use title, subtitle, heading, paragraph, bullets, "
       "numbered, or spacer"},
      {"blank heading with bad level", Json::array({{{"type", "heading"}, {"text", "  "}, {"level", 4}}}),
       "invalid_args: block #1 (heading) needs non-empty text"},
      {"heading level 4", Json::array({{{"type", "heading"}, {"text", "H"}, {"level", 4}}}),
       "invalid_args: block #1: heading level must be 1, 2, or 3, not 4"},
      {"heading level 0", Json::array({{{"type", "heading"}, {"text", "H"}, {"level", 0}}}),
       "invalid_args: block #1: heading level must be 1, 2, or 3, not 0"},
      {"line feed", Json::array({{{"type", "paragraph"}, {"text", "a\nb"}}}),
       "invalid_args: block #1 text contains a line break; use one block per paragraph"},
      {"control character", Json::array({{{"type", "paragraph"}, {"text", "a\x01"}}}),
       "invalid_args: block #1 text contains a character XML 1.0 cannot represent"},
      {"too long", Json::array({{{"type", "paragraph"}, {"text", std::string(20001, 'a')}}}),
       "invalid_args: block #1 text is longer than 20000 characters"},
      {"no items", Json::array({{{"type", "bullets"}}}), "invalid_args: block #1 (bullets) needs at least one item"},
      {"101 items", Json::array({{{"type", "numbered"}, {"items", items(101)}}}),
       "invalid_args: block #1: a list may have at most 100 items"},
      {"blank item", Json::array({{{"type", "bullets"}, {"items", {"a", "   "}}}}),
       "invalid_args: block #1 item #2 is empty"},
      {"item line break", Json::array({{{"type", "bullets"}, {"items", {"a\rb"}}}}),
       "invalid_args: block #1 item #1 contains a line break; use one block per paragraph"},
  };
  for (const auto& c : cases) {
    const auto got = blocks_outcome(c.blocks);
    // Accepted input returns markup, which is reduced to "ok". An error passes through unchanged,
    // so a failing case prints the message it got.
    EXPECT_EQ(got.starts_with("<w:p") ? "ok" : got, c.expected) << c.name;
  }
  // The accepted side of the list limit: 100 items pass, while 101 are refused in the table above.
  EXPECT_TRUE(blocks_outcome(Json::array({{{"type", "numbered"}, {"items", items(100)}}})).starts_with("<w:p"));
}

TEST(DocxWriting, ParagraphMarkupFollowsStylesBoldMarkersAndEscaping) {
  // Default-built support stands for a document without usable styles, so titles and lists must
  // fall back to bold runs and typed marks.
  const DocxStyleSupport none;
  // The "**" marker switches bold on and off. In "x**rest" it is never closed, so bold runs to the
  // end; in "****" it switches twice with nothing between, so no run is written. A left align
  // writes no w:jc, as that is the default. Quotes stay as they are because they need no escaping
  // in element text. The item " a " keeps its spaces, giving "1.  a " with two spaces after the
  // dot, and xml:space="preserve" keeps readers from dropping them.
  const struct {
    const char* name;
    Json block;
    DocxStyleSupport support;
    std::string xml;
  } cases[] = {
      {"bold middle word",
       {{"type", "paragraph"}, {"text", "a **b** c"}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:t xml:space=\"preserve\">a </w:t></w:r><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t "
       "xml:space=\"preserve\">b</w:t></w:r><w:r><w:t xml:space=\"preserve\"> c</w:t></w:r></w:p>"},
      {"markers around all",
       {{"type", "paragraph"}, {"text", "**all**"}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">all</w:t></w:r></w:p>"},
      {"single marker",
       {{"type", "paragraph"}, {"text", "x**rest"}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:t xml:space=\"preserve\">x</w:t></w:r><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t "
       "xml:space=\"preserve\">rest</w:t></w:r></w:p>"},
      {"only markers", {{"type", "paragraph"}, {"text", "****"}}, none, "<w:p><w:pPr></w:pPr></w:p>"},
      {"title with style",
       {{"type", "title"}, {"text", "T"}, {"align", "center"}},
       DocxStyleSupport::all(),
       "<w:p><w:pPr><w:pStyle w:val=\"Title\"/><w:jc w:val=\"center\"/></w:pPr><w:r><w:t "
       "xml:space=\"preserve\">T</w:t></w:r></w:p>"},
      {"title without style",
       {{"type", "title"}, {"text", "**T**"}, {"align", "left"}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">T</w:t></w:r></w:p>"},
      {"subtitle without style",
       {{"type", "subtitle"}, {"text", "S"}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:t xml:space=\"preserve\">S</w:t></w:r></w:p>"},
      {"escaping and tab",
       {{"type", "paragraph"}, {"text", "a<b & \"c\"\t>"}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:t xml:space=\"preserve\">a&lt;b &amp; \"c\"\t&gt;</w:t></w:r></w:p>"},
      {"numbered as text",
       {{"type", "numbered"}, {"items", {" a ", "b"}}, {"align", "right"}},
       none,
       "<w:p><w:pPr><w:jc w:val=\"right\"/></w:pPr><w:r><w:t xml:space=\"preserve\">1.  a </w:t></w:r></w:p>"
       "<w:p><w:pPr><w:jc w:val=\"right\"/></w:pPr><w:r><w:t xml:space=\"preserve\">2. b</w:t></w:r></w:p>"},
      {"numbered native",
       {{"type", "numbered"}, {"items", {"a"}}},
       DocxStyleSupport::all(),
       "<w:p><w:pPr><w:pStyle w:val=\"ListNumber\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/></w:numPr>"
       "</w:pPr><w:r><w:t xml:space=\"preserve\">a</w:t></w:r></w:p>"},
      {"bullets as text",
       {{"type", "bullets"}, {"items", {"a"}}},
       none,
       "<w:p><w:pPr></w:pPr><w:r><w:t xml:space=\"preserve\">\xE2\x80\xA2 a</w:t></w:r></w:p>"},
      {"spacer", {{"type", "spacer"}, {"text", "ignored"}}, none, "<w:p/>"},
  };
  // The block is wrapped in an array of one, so the expected markup is the complete output with
  // nothing around it.
  for (const auto& c : cases) EXPECT_EQ(blocks_outcome(Json::array({c.block}), c.support), c.xml) << c.name;
  // Paragraphs appended where w is not bound carry their own declaration, spacers too.
  EXPECT_EQ(blocks_outcome(Json::array({{{"type", "spacer"}}}), none, kWordNamespaceDeclaration),
            "<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>");
  // The length includes the leading space: 1 for it, 8 for xmlns:w=, 2 quotes and the 60
  // characters of the namespace make 71. The space matters because the declaration follows
  // directly after "<w:p".
  EXPECT_EQ(kWordNamespaceDeclaration.size(), 71u);
}

TEST(DocxWriting, TheFixedPartsOfANewPackageAreTheGoldenBytes) {
  // Six parts are the same in every new package. word/document.xml is not among them, since it is
  // made from the blocks.
  const auto& parts = fresh_package_fixed_parts();
  // The size is stated beside the golden file on purpose: if a part and its golden file were
  // changed together, the byte comparison would still pass, but a different length would fail
  // here.
  const struct {
    const char* name;
    const char* golden;
    std::size_t size;
  } expected[] = {{"[Content_Types].xml", "content_types.xml", 821},
                  {"_rels/.rels", "package.rels", 298},
                  {"word/_rels/document.xml.rels", "document.xml.rels", 547},
                  {"word/styles.xml", "styles.xml", 2934},
                  {"word/numbering.xml", "numbering.xml", 853},
                  {"word/settings.xml", "settings.xml", 233}};
  // Stops the test on a different count, since the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(parts.size(), std::size(expected));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Compared by position, so the order of the parts is fixed along with their names.
    EXPECT_EQ(parts[i].name, expected[i].name);
    EXPECT_EQ(parts[i].xml.size(), expected[i].size) << expected[i].name;
    EXPECT_EQ(parts[i].xml, golden(expected[i].golden)) << expected[i].name;
    EXPECT_EQ(test::xmllint_errors(parts[i].xml), "") << expected[i].name;
  }
}

TEST(DocxWriting, AFreshPackageHasSevenDeflatedEntriesDated1980InOrder) {
  auto built = build_docx_blocks(*read_blocks_argument(Json::array({{{"type", "title"}, {"text", "T"}}})),
                                 DocxStyleSupport::all(), "");
  ASSERT_TRUE(built);
  // Wraps the paragraphs in a complete document, which is then checked as XML on its own before it
  // is packed.
  const auto document_xml = fresh_document_xml(built->xml);
  EXPECT_EQ(test::xmllint_errors(document_xml), "");
  auto package = build_fresh_docx_package(document_xml);
  ASSERT_TRUE(package) << package.error().message;
  zorvik::test::TempDir dir;
  const auto path = dir.path() / "new.docx";
  // The outside reader takes a path, so the bytes go to disk first. The stream is a temporary that
  // closes at the end of this statement, which flushes the data before the reader opens the file;
  // a named stream still open could leave it incomplete.
  std::ofstream(path, std::ios::binary) << *package;
  const Json entries = test::outside_reader("zip", path);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e["name"]);
    // Method 8 is deflate in the ZIP format.
    EXPECT_EQ(e["method"], 8) << e["name"];
    // The first day of 1980 is the earliest date a ZIP entry can carry. A fixed date keeps the
    // clock out of the package, so dates cannot make two builds of the same document differ.
    EXPECT_EQ(e["date"], Json({1980, 1, 1, 0, 0, 0})) << e["name"];
    EXPECT_EQ(e["zip64"], false) << e["name"];
  }
  // The six fixed parts keep their relative order, with the document placed fourth, between its
  // relationships and the styles.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/document.xml", "word/styles.xml", "word/numbering.xml",
                                             "word/settings.xml"}));
  // Unpacking must give back exactly the XML that was passed in, so packing neither reformats nor
  // re-encodes it.
  EXPECT_EQ(entry_text(*package, "word/document.xml"), document_xml);
  EXPECT_EQ(entry_text(*package, "word/styles.xml"), golden("styles.xml"));
}

TEST(DocxWriting, TheAppendPointIsBeforeTheLastSectionOrAfterTheLastElement) {
  const auto sectioned = fixture("three_runs.xml");
  auto point = find_docx_append_point(sectioned);
  ASSERT_TRUE(point);
  // The offset points at the section properties themselves. They have to stay the last child of
  // the body, so new paragraphs go in front of them.
  EXPECT_EQ(sectioned.substr(point->offset, 10), "<w:sectPr/");
  EXPECT_FALSE(point->declare_word_namespace);

  const auto open_end = fixture("no_section.xml");
  point = find_docx_append_point(open_end);
  ASSERT_TRUE(point);
  // Stepping back 6 characters, the length of "<w:p/>", shows that the offset lies right behind
  // the last element and before the closing body tag.
  EXPECT_EQ(open_end.substr(point->offset - 6), "<w:p/></w:body></w:document>\n");

  point = find_docx_append_point(fixture("default_namespace.xml"));
  ASSERT_TRUE(point);
  // An append point exists even where w is not bound; the flag tells the caller to pass the
  // declaration on to the paragraphs it adds.
  EXPECT_TRUE(point->declare_word_namespace);
  point = find_docx_append_point(fixture("foreign.xml"));
  ASSERT_TRUE(point);
  EXPECT_TRUE(point->declare_word_namespace);

  // With no element in the body there is nothing to insert before or after, so this is an error
  // and not an offset.
  EXPECT_EQ(find_docx_append_point(fixture("empty_body.xml")).error().message, "word/document.xml has an empty body");
  // The prefix is w but it is bound to a different namespace, so the body does not count as a Word
  // body. Matching on the prefix alone would accept this document.
  EXPECT_EQ(
      find_docx_append_point("<w:document xmlns:w=\"urn:other\"><w:body><w:p/></w:body></w:document>").error().message,
      "word/document.xml has no w:body to append to");
}

TEST(DocxWriting, TheRewriteCopiesEveryOtherEntryAsStoredAndReplacesOnlyTheDocument) {
  // An image-like entry that deflate cannot shrink, a stored one and parts with and without
  // permission bits, in an order of their own.
  std::string noise(200000, '\0');
  // A fixed seed makes the noise the same on each run. The unsigned 32-bit arithmetic wraps by
  // definition, and the top byte is taken because the low bits of such a generator repeat quickly.
  // The first step gives 3554416254, whose top byte is 211.
  std::uint32_t state = 12345;
  for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  // The third field chooses between deflating and storing the entry, the fourth sets its mode in
  // octal: 0100600 is a regular file with permissions 0600, while 0 records no mode at all.
  const std::string source = test::make_zip({
      {"[Content_Types].xml", golden("content_types.xml"), true, 0100600},
      {"word/media/image1.png", noise, false},
      {"word/document.xml", fixture("three_runs.xml"), false},
      {"word/styles.xml", golden("styles.xml"), true, 0},
      {"docProps/core.xml", "<core/>", true, 0100755},
  });
  // The bytes come from memory; the test creates no file at this path.
  auto package = open_docx_package("/d/old.docx", source);
  ASSERT_TRUE(package);
  // The replacement is a different fixture, so the document part must change while the others have
  // a reason to stay as they are.
  const std::string new_xml = fixture("no_section.xml");
  auto rewritten = write_docx_package(*package, new_xml);
  ASSERT_TRUE(rewritten) << rewritten.error().message;

  const auto before = raw_entries(source);
  const auto after = raw_entries(*rewritten);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    if (before[i].name == "word/document.xml") {
      // The document was stored uncompressed in the source and keeps that method, unlike in a
      // fresh package, where the entries are deflated.
      EXPECT_EQ(after[i].method, before[i].method);
      EXPECT_NE(after[i].compressed, before[i].compressed);
      continue;
    }
    // This compares the compressed bytes as they lie in the archive. Unpacking an entry and
    // deflating it again could give equal content but different bytes, and would fail here.
    EXPECT_TRUE(after[i] == before[i]) << before[i].name << " was not copied as stored";
  }
  EXPECT_EQ(entry_text(*rewritten, "word/document.xml"), new_xml);

  // The outside reader sees the same: raw bytes, CRC, method; dates kept, the new part's fixed.
  zorvik::test::TempDir dir;
  // Both archives are written out so that the outside reader can check them independently of the
  // helpers used above. As temporaries, the streams are closed before the files are read.
  std::ofstream(dir.path() / "old.docx", std::ios::binary) << source;
  std::ofstream(dir.path() / "new.docx", std::ios::binary) << *rewritten;
  const Json old_entries = test::outside_reader("zip", dir.path() / "old.docx");
  const Json new_entries = test::outside_reader("zip", dir.path() / "new.docx");
  ASSERT_EQ(new_entries.size(), old_entries.size());
  for (std::size_t i = 0; i < old_entries.size(); ++i) {
    const auto& o = old_entries[i];
    const auto& n = new_entries[i];
    if (o["name"] == "word/document.xml") {
      // The replaced part gets the same fixed date as the entries of a fresh package, not the
      // current time.
      EXPECT_EQ(n["date"], Json({1980, 1, 1, 0, 0, 0}));
      continue;
    }
    // unix_mode is left out of these keys because it may differ from the source: an entry without
    // mode bits gains some in the rewrite.
    for (const char* key : {"name", "method", "crc", "compressed", "raw_sha256", "date"})
      EXPECT_EQ(n[key], o[key]) << o["name"] << " " << key;
  }
  // Permission bits kept where there were any, 0644 otherwise, always a regular file.
  EXPECT_EQ(new_entries[0]["unix_mode"], 0100600);
  EXPECT_EQ(new_entries[4]["unix_mode"], 0100755);
  // Index 3 is the styles part, which was packed with mode 0 and so receives the default 0644 with
  // the regular-file bit.
  EXPECT_EQ(new_entries[3]["unix_mode"], 0100644);
}

}  // namespace
}  // namespace zorvik::documents
