// The reading half: bounded package reads, archive and part limits, the safe parse and the
// extraction of paragraph text with the byte range of every text node.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/documents/docx_fixture.h"
#include "core/documents/package.h"
#include "core/documents/xml.h"
#include "support/test_support.h"

namespace zorvik::documents {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using test::make_docx;
using test::make_zip;

// Folds code and message into one string, so a single comparison checks both and a failed one
// prints the actual error. The value of a success is dropped.
std::string outcome(const Result<std::string>& r) { return r ? "ok" : r.error().code + ": " + r.error().message; }

// For checks where the message is not compared; it takes a Result of any value type.
template <typename T>
std::string code_of(const Result<T>& r) {
  return r ? "ok" : r.error().code;
}

void write_bytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The content comes from memory; the invented path matters because the expected messages quote it.
Result<DocxPackage> open_bytes(std::string bytes) { return open_docx_package("/d/x.docx", std::move(bytes)); }

TEST(DocxReading, OnlyTheDocxExtensionInAnyCasePasses) {
  // The name ".docx" fails because a leading dot makes the whole name a stem with no extension,
  // and "report.docx.bak" fails because the last extension counts.
  const struct {
    const char* name;
    bool passes;
  } cases[] = {{"Report.DOCX", true}, {"report.Docx", true},      {"report.docm", false},
               {"report", false},     {"report.docx.bak", false}, {".docx", false}};
  for (const auto& c : cases) {
    const auto checked = check_docx_extension(fs::path("/home/u") / c.name);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "unsupported_document");
      EXPECT_EQ(checked.error().message, "/home/u/" + std::string(c.name) +
                                             " is not a .docx document. Native document tools currently support DOCX.");
    }
  }
}

TEST(DocxReading, ThePackageIsReadUpToSixtyFourMebibytesAndRefusedAboveWithoutReading) {
  zorvik::test::TempDir dir;
  const auto path = dir.path() / "big.docx";
  write_bytes(path, "");
  // Resizing gives the exact length without writing 64 MiB from the test. The file is all zero
  // bytes and still reads successfully, so this step checks size and not ZIP structure.
  fs::resize_file(path, kMaxPackageBytes);
  auto read = read_docx_package_bytes(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), kMaxPackageBytes);
  // One byte more, 67108864 + 1, is the smallest size that must be refused.
  fs::resize_file(path, kMaxPackageBytes + 1);
  EXPECT_EQ(outcome(read_docx_package_bytes(path)),
            "document_too_large: " + path.string() + " is 67108865 bytes; the DOCX limit is 67108864 bytes");

  EXPECT_EQ(code_of(read_docx_package_bytes(dir.path() / "missing.docx")), "document_io");
  fs::create_directory(dir.path() / "folder.docx");
  EXPECT_EQ(outcome(read_docx_package_bytes(dir.path() / "folder.docx")),
            "not_a_file: " + (dir.path() / "folder.docx").string() + " is not a regular file");
  // A link is followed to the file it names.
  write_bytes(dir.path() / "real.docx", "PK");
  // The target's two bytes are no archive either; the expected success shows that the link was
  // followed and the content left unjudged at this stage.
  fs::create_symlink(dir.path() / "real.docx", dir.path() / "link.docx");
  EXPECT_EQ(outcome(read_docx_package_bytes(dir.path() / "link.docx")), "ok");
}

TEST(DocxReading, TheArchiveAndItsPartsAreBounded) {
  EXPECT_EQ(
      open_bytes("plain text, not a package").error().message.rfind("/d/x.docx is not a valid DOCX ZIP package: ", 0),
      0u);
  std::vector<test::ZipEntry> many;
  // Exactly 10000 entries must open. None of them is word/document.xml, so opening alone does not
  // require that part; its absence is reported when the body is read.
  for (int i = 0; i < 10000; ++i) many.push_back({"e" + std::to_string(i), "", false});
  EXPECT_EQ(code_of(open_bytes(make_zip(many))), "ok");
  many.push_back({"one-more", "", false});
  auto refused = open_bytes(make_zip(many));
  EXPECT_EQ(refused.error().code, "document_too_complex");
  EXPECT_EQ(refused.error().message, "/d/x.docx contains too many package entries");

  // Chains opening and reading the body, and passes an error from the first step on unchanged, so
  // the checks below can name the result of either.
  const auto body_of = [](std::string bytes) -> Result<std::string> {
    auto package = open_bytes(std::move(bytes));
    if (!package) return fail(package.error());
    return read_docx_body(*package);
  };
  // Part names are compared with their case: "Document.xml" does not stand in for "document.xml".
  EXPECT_EQ(outcome(body_of(make_zip({{"word/Document.xml", "<a/>"}}))),
            "invalid_docx: The DOCX package does not contain word/document.xml");
  // The text is not XML, yet the read succeeds at the limit of 8388608 bytes: reading the body
  // checks size and encoding, and parsing is a separate step.
  std::string exact(kMaxPartBytes, 'a');
  EXPECT_EQ(code_of(body_of(make_docx(exact))), "ok");
  exact += 'a';
  EXPECT_EQ(outcome(body_of(make_docx(exact))),
            "document_xml_too_large: word/document.xml is 8388609 bytes; the limit is 8388608");
  // 0xC3 begins a two-byte sequence and "(" cannot continue it. The required part is refused for
  // this, whereas an optional part is repaired, as shown below.
  EXPECT_EQ(outcome(body_of(make_docx("<a>\xC3(</a>"))), "invalid_docx: word/document.xml is not valid UTF-8");

  // The optional parts: absent is none, an oversized declaration is refused, bad UTF-8 replaced.
  auto package = open_bytes(make_docx(
      "<a/>", {{"word/styles.xml", "<s>\xFF</s>"}, {"word/numbering.xml", std::string(kMaxPartBytes + 1, ' ')}}));
  ASSERT_TRUE(package);
  // The bytes EF BF BD are U+FFFD, the replacement character, put in place of the single invalid
  // byte FF.
  EXPECT_EQ(*read_optional_docx_part(*package, "word/styles.xml"), "<s>\xEF\xBF\xBD</s>");
  // The outer result is a success that holds no value, which keeps an absent part distinct from a
  // failed read.
  EXPECT_FALSE(read_optional_docx_part(*package, "word/settings.xml")->has_value());
  // The package opened although this part is one byte too large; the refusal comes when the part
  // itself is asked for.
  EXPECT_EQ(read_optional_docx_part(*package, "word/numbering.xml").error().message,
            "word/numbering.xml is 8388609 bytes; the limit is 8388608");
}

TEST(DocxReading, TheParseRefusesAnyDoctypeAndMoreThanTheNodeLimit) {
  auto doctype = extract_docx_text_segments(fixture("doctype.xml"));
  ASSERT_FALSE(doctype);
  EXPECT_EQ(doctype.error().code, "invalid_docx");
  EXPECT_EQ(doctype.error().message,
            "word/document.xml is not safe, well-formed XML: document type declarations are not allowed");
  // An entity that no declaration could define stays unresolved and fails the parse.
  EXPECT_EQ(code_of(extract_docx_text_segments("<a>&ext;</a>")), "invalid_docx");

  // Makes exactly n elements, counting the root: for n = 3 the text is "<r><a/><a/></r>". The loop
  // starts at 1 for that reason, and the limit can be tested to the node.
  const auto elements = [](std::size_t n) {
    std::string xml = "<r>";
    for (std::size_t i = 1; i < n; ++i) xml += "<a/>";
    return xml + "</r>";
  };
  EXPECT_EQ(code_of(parse_docx_part_xml(elements(kMaxXmlNodes), "word/document.xml")), "ok");
  auto refused = parse_docx_part_xml(elements(kMaxXmlNodes + 1), "word/document.xml");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "word/document.xml is not safe, well-formed XML: the document has more than "
            "500000 XML nodes");
  // The text pass, which keeps no tree, counts the same nodes.
  EXPECT_EQ(code_of(extract_docx_text_segments(elements(kMaxXmlNodes))), "ok");
  // Both passes must agree on the limit and on the wording, or the same document would pass in one
  // and fail in the other.
  auto streamed = extract_docx_text_segments(elements(kMaxXmlNodes + 1));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, refused.error().message);
}

// The expected texts of one fixture in paragraph order; an empty string stands for a paragraph
// without text, which still takes up a place in the list.
struct ExtractionCase {
  const char* fixture;
  std::vector<std::string> paragraphs;
};

TEST(DocxReading, ParagraphTextsFollowTheWordParagraphsOfEachFixture) {
  const ExtractionCase cases[] = {
      {"three_runs.xml", {"Hello world"}},
      {"paragraphs.xml", {"One", "", "Three", "", "Cell A", "Cell B"}},
      {"text_box.xml", {"Before after", "Inside", "Next"}},
      {"foreign.xml", {"kept"}},
      {"alternate.xml", {"", "Box", "Box"}},
      {"default_namespace.xml", {"Plain"}},
  };
  for (const auto& c : cases) {
    auto text = extract_docx_text_segments(fixture(c.fixture));
    ASSERT_TRUE(text) << c.fixture << ": " << text.error().message;
    EXPECT_EQ(paragraph_texts(*text), c.paragraphs) << c.fixture;
    // The count is checked apart from the texts because paragraphs without text must be counted
    // too: paragraphs.xml has six, two of them empty.
    EXPECT_EQ(text->paragraph_count, c.paragraphs.size()) << c.fixture;
  }
}

TEST(DocxReading, EverySegmentKeepsTheByteRangeOfItsTextNode) {
  const auto runs = fixture("three_runs.xml");
  auto text = extract_docx_text_segments(runs);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->segments.size(), 3u);
  for (const auto& s : text->segments) {
    // source_end is exclusive. The raw slice equals the text here because these runs hold no
    // references; the next fixture shows the two differ.
    EXPECT_EQ(runs.substr(s.source_start, s.source_end - s.source_start), s.text);
    EXPECT_EQ(s.paragraph, 0u);
  }
  // A reference is part of its node's range; the text is decoded.
  const auto amp = fixture("ampersand.xml");
  text = extract_docx_text_segments(amp);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->segments.size(), 1u);
  const auto& s = text->segments[0];
  EXPECT_EQ(s.text, "A&B");
  // The range spans seven source bytes for three decoded characters, so source offsets must not be
  // computed from the length of the text.
  EXPECT_EQ(amp.substr(s.source_start, s.source_end - s.source_start), "A&amp;B");
  // The text box's outer paragraph keeps its own segments together, before the inner one's.
  text = extract_docx_text_segments(fixture("text_box.xml"));
  ASSERT_TRUE(text);
  std::vector<std::size_t> order;
  for (const auto& segment : text->segments) order.push_back(segment.paragraph);
  // The two segments of "Before after" come first as paragraph 0, then "Inside" as 1 and "Next" as
  // 2.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 0, 1, 2}));
  // A CDATA section is read as text, its markers inside the range.
  text = extract_docx_text_segments(
      "<w:p "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:t>a<![CDATA[<b>]]></w:t></w:p>");
  ASSERT_TRUE(text);
  ASSERT_EQ(text->segments.size(), 1u);
  EXPECT_EQ(text->segments[0].text, "a<b>");
  // The range is 16 bytes long: one for "a", nine for the opening marker, three for "<b>" and
  // three for the closing marker. Plain text and CDATA form a single segment.
  EXPECT_EQ(text->segments[0].source_end - text->segments[0].source_start, std::string("a<![CDATA[<b>]]>").size());
}

constexpr std::string_view kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string styles_with(std::initializer_list<const char*> ids) {
  std::string xml = "<w:styles " + std::string(kW) + ">";
  for (const char* id : ids) xml += std::string("<w:style w:type=\"paragraph\" w:styleId=\"") + id + "\"/>";
  return xml + "</w:styles>";
}

// Number 1 leads to the first format and number 2 to the second. The first definition also holds
// entries that must not decide the outcome: a decimal level 1 placed ahead of level 0, and a level
// 0 whose format has no value. The id is written "+1" and must still be resolved.
std::string numbering_with(const char* first, const char* second) {
  return "<w:numbering " + std::string(kW) +
         "><w:abstractNum w:abstractNumId=\"7\"><w:lvl w:ilvl=\"1\"><w:numFmt "
         "w:val=\"decimal\"/></w:lvl><w:lvl w:ilvl=\"0\"><w:numFmt/></w:lvl><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"" +
         std::string(first) +
         "\"/></w:lvl></w:abstractNum><w:abstractNum w:abstractNumId=\"8\"><w:lvl w:ilvl=\"0\">"
         "<w:numFmt w:val=\"" +
         second +
         "\"/></w:lvl></w:abstractNum><w:num w:numId=\"+1\"><w:abstractNumId "
         "w:val=\"7\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"8\"/></w:num></w:numbering>";
}

TEST(DocxReading, StyleSupportNeedsTheExactStyleIdsAndBothListNumberings) {
  const auto lists = styles_with({"Title", "heading1", "Heading2", "ListBullet", "ListNumber"});
  auto support = docx_style_support(lists, numbering_with("bullet", "decimal"));
  // Three flags are set: those for Title and Heading2, and the last one for lists. The lower-case
  // "heading1" sets none, since ids must match exactly.
  EXPECT_EQ(support, (DocxStyleSupport{true, false, false, true, false, true}));
  // Each missing condition clears the list flag.
  EXPECT_FALSE(docx_style_support(lists, numbering_with("decimal", "decimal")).lists);
  // Here the bullet side is right and the numbered side is not; the check above has it the other
  // way round.
  EXPECT_FALSE(docx_style_support(lists, numbering_with("bullet", "lowerLetter")).lists);
  // Without the ListNumber style the correct numberings are not enough.
  EXPECT_FALSE(docx_style_support(styles_with({"ListBullet"}), numbering_with("bullet", "decimal")).lists);
  // An absent numbering part, passed as an empty optional, clears the flag as well, even with both
  // list styles defined.
  EXPECT_FALSE(docx_style_support(lists, std::nullopt).lists);
  // A part that does not parse offers nothing and is no error.
  EXPECT_EQ(docx_style_support(std::string("<w:styles"), std::nullopt), DocxStyleSupport{});
}

}  // namespace
}  // namespace zorvik::documents
