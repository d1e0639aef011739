// The reading half of the Word document core: a path becomes bounded package bytes named by their
// content, the bytes open as a ZIP archive in memory, and `word/document.xml` (and, for appending,
// the styles and numbering parts) are read within fixed bounds, parsed safely and turned into one
// text per paragraph. Every piece of text keeps the byte range of the XML text node it came from.
// Used by the document tools; everything runs on the calling executor's thread and allocates its
// own results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;

namespace zorvik::documents {

inline constexpr std::uint64_t kMaxPackageBytes = 67108864;
inline constexpr std::uint64_t kMaxPackageEntries = 10000;
inline constexpr std::uint64_t kMaxPartBytes = 8388608;
inline constexpr std::string_view kDocumentPart = "word/document.xml";
inline constexpr std::string_view kStylesPart = "word/styles.xml";
inline constexpr std::string_view kNumberingPart = "word/numbering.xml";

// "unsupported_document" unless the extension is "docx" in any ASCII case.
Result<void> check_docx_extension(const std::filesystem::path& path);

// The whole file, links followed: "unsupported_document" (checked before anything is opened),
// "document_io", "not_a_file", "document_too_large" (above 64 MiB, or grown past it while read).
Result<std::string> read_docx_package_bytes(const std::filesystem::path& path);

// "local-file:sha256:" and the lowercase hex SHA-256 of the bytes.
std::string local_file_source_id(std::string_view bytes);

// A ZIP archive over package bytes it owns; the archive is read, never changed.
class DocxPackage {
 public:
  DocxPackage(DocxPackage&&) noexcept;
  DocxPackage& operator=(DocxPackage&&) noexcept;
  DocxPackage(const DocxPackage&) = delete;
  DocxPackage& operator=(const DocxPackage&) = delete;
  ~DocxPackage();

  const std::string& bytes() const { return *bytes_; }
  const std::filesystem::path& path() const { return path_; }
  ::zip* archive() const { return archive_; }

 private:
  friend Result<DocxPackage> open_docx_package(const std::filesystem::path& path, std::string bytes);
  DocxPackage(std::filesystem::path path, std::unique_ptr<const std::string> bytes, ::zip* archive);

  std::filesystem::path path_;
  std::unique_ptr<const std::string> bytes_;
  ::zip* archive_ = nullptr;
};

// "invalid_docx" when the ZIP reader refuses the bytes, "document_too_complex" above 10000
// entries.
Result<DocxPackage> open_docx_package(const std::filesystem::path& path, std::string bytes);

// `word/document.xml` as text: at most 8 MiB declared and read, valid UTF-8.
Result<std::string> read_docx_body(const DocxPackage& package);

// A part that may be missing (none when it is, or when it cannot be opened): at most 8 MiB
// declared, read up to one byte more, ill-formed UTF-8 replaced.
Result<std::optional<std::string>> read_optional_docx_part(const DocxPackage& package, std::string_view name);

// One XML text node directly inside a `w:t`: its decoded text, its byte range in the
// document.xml text (references included) and the 0-based index of its nearest paragraph.
struct DocxTextSegment {
  std::string text;
  std::size_t source_start = 0;
  std::size_t source_end = 0;
  std::size_t paragraph = 0;
};

// The segments grouped by paragraph (paragraph 0's first, each group in document order) and the
// number of `w:p` elements, empty and nested ones included.
struct DocxText {
  std::vector<DocxTextSegment> segments;
  std::size_t paragraph_count = 0;
};

Result<DocxText> extract_docx_text_segments(std::string_view document_xml);

// Exactly `paragraph_count` texts, each its paragraph's segments joined.
std::vector<std::string> paragraph_texts(const DocxText& text);

// Which of the styles and list definitions that written paragraphs name the document offers.
struct DocxStyleSupport {
  bool title = false;
  bool subtitle = false;
  bool heading1 = false;
  bool heading2 = false;
  bool heading3 = false;
  bool lists = false;
  static DocxStyleSupport all() { return {true, true, true, true, true, true}; }
  bool operator==(const DocxStyleSupport&) const = default;
};

// A part that is absent or does not parse counts as offering nothing; never fails.
DocxStyleSupport docx_style_support(const std::optional<std::string>& styles,
                                    const std::optional<std::string>& numbering);

// "document_io": "Could not access <path>: <system text>".
Error document_io_error(const std::filesystem::path& path, std::error_code error);

}  // namespace zorvik::documents
