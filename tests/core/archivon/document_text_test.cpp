// Word document text for the index: text nodes once each, and nothing for any other kind, any
// broken or oversized package, an encrypted entry or a document type declaration.
#include "core/archivon/document_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/archivon/index_home.h"
#include "core/documents/docx_fixture.h"
#include "platform/file_objects.h"

namespace zorvik::archivon {
namespace {

namespace fs = std::filesystem;
using documents::test::make_docx;
using documents::test::make_zip;

// The root element binds the w prefix to the Word namespace, so fragments handed to body() can use
// w:p, w:r and w:t without declaring it.
constexpr std::string_view kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
constexpr std::string_view kClose = "</w:body></w:document>";

std::string body(std::string_view inner) { return std::string(kOpen) + std::string(inner) + std::string(kClose); }

// A document.xml of exactly `size` bytes: one run, padded inside with blanks.
std::string document_of_size(std::size_t size) {
  // The blanks go between the paragraph and the closing tags, outside any w:t, so the text stays
  // "Sized" at every size. The size must be at least head plus tail: the subtraction is unsigned
  // and would wrap to a huge count.
  const std::string head = std::string(kOpen) + "<w:p><w:r><w:t>Sized</w:t></w:r></w:p>";
  const std::string tail = std::string(kClose);
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

class DocumentText : public ::testing::Test {
 protected:
  zorvik::test::TempDir dir;

  // An empty result can mean a failed open as well as no text, so the open has its own
  // expectation; otherwise a test expecting nothing could pass without reaching the extractor.
  std::optional<std::string> extract(std::string_view bytes, std::string_view extension = "docx") {
    const fs::path path = dir.path() / ("doc." + std::string(extension));
    test::write_file(path, bytes);
    auto file = platform::open_for_reading_nofollow(path);
    EXPECT_TRUE(file);
    if (!file) return std::nullopt;
    auto text = extract_document_text(*file, extension);
    EXPECT_NE(::fcntl(file->fd(), F_GETFD), -1);  // the caller's descriptor stays open
    return text;
  }
};

TEST_F(DocumentText, EachRunsTextIsGatheredOnceAndParagraphsJoinWithABlank) {
  struct Case {
    std::string name;
    std::string xml;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"one run", body("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"), "Hello"},
      {"two paragraphs", body("<w:p><w:r><w:t>Good</w:t></w:r></w:p><w:p><w:r><w:t>morning</w:t></w:r></w:p>"),
       "Good morning"},
      {"significant blanks kept", body("<w:p><w:r><w:t xml:space=\"preserve\"> Hi there </w:t></w:r></w:p>"),
       " Hi there "},
      {"only empty paragraphs", body("<w:p/><w:p><w:r><w:t>  </w:t></w:r></w:p>"), std::nullopt},
      {"a document type declaration", "<!DOCTYPE w:document []>" + body("<w:p><w:r><w:t>x</w:t></w:r></w:p>"),
       std::nullopt},
      {"500,000 bytes", document_of_size(500000), "Sized"},
      {"500,001 bytes", document_of_size(500001), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(make_docx(c.xml)), c.text);
  }
}

TEST_F(DocumentText, OtherKindsAndBrokenPackagesGiveNothing) {
  const std::string hello = make_docx(body("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"));
  // The package is the valid one from above, so only the extension passed in can cause the
  // refusal.
  for (std::string_view extension : {"pdf", "doc", "rtf"}) EXPECT_EQ(extract(hello, extension), std::nullopt);
  EXPECT_EQ(extract(make_zip({{"word/other.xml", body("<w:p/>")}})), std::nullopt);
  // A zip reader starts from the directory record at the end of the package, and cutting the last
  // 30 bytes damages exactly that.
  EXPECT_EQ(extract(hello.substr(0, hello.size() - 30)), std::nullopt);
  EXPECT_EQ(extract("not a zip at all"), std::nullopt);

  // An encrypted entry, written by the zip program.
  const fs::path folder = dir.path() / "enc";
  test::write_file(folder / "word" / "document.xml", body("<w:p><w:r><w:t>Secret</w:t></w:r></w:p>"));
  // Changing into the folder first stores the entry as word/document.xml, the name a Word package
  // uses; a longer path would make the entry missing rather than encrypted.
  const auto zipped = zorvik::test::run_process(
      {"/bin/sh", "-c", "cd '" + folder.string() + "' && zip -q -P pw ../enc.docx word/document.xml"});
  // Stops here when zip is not installed or fails, since the last expectation could then hold for
  // the wrong reason.
  ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
  EXPECT_EQ(extract(zorvik::test::read_text_file(dir.path() / "enc.docx")), std::nullopt);
}

}  // namespace
}  // namespace zorvik::archivon
