// The writing half of the Word document core: typed blocks (title, subtitle, heading, paragraph,
// bullets, numbered, spacer) become WordprocessingML paragraphs, a fresh seven-part package is
// built around them, new paragraphs are inserted into an existing document.xml in front of its
// final section properties, and an existing package is rewritten with a new document.xml while
// every other entry's compressed bytes are copied as stored. Everything works in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/documents/package.h"

namespace zorvik::documents {

inline constexpr std::size_t kMaxBlocks = 400;
inline constexpr std::size_t kMaxListItems = 100;
inline constexpr std::size_t kMaxBlockTextChars = 20000;
inline constexpr std::size_t kMaxDocumentChars = 120000;
// What a paragraph carries when the document element does not bind the prefix w.
inline constexpr std::string_view kWordNamespaceDeclaration =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// One typed block as the tool arguments give it; nothing but its shape is checked.
struct DocumentBlock {
  std::string type;
  std::optional<std::string> text;
  std::vector<std::string> items;
  std::uint8_t level = 1;
  std::optional<std::string> align;
};

// "invalid_args" "block #<position + 1> must be an object" for anything but an object.
Result<DocumentBlock> read_document_block(const Json& element, std::size_t position);
// "invalid_args" "blocks must be an array", or the first failing element's error.
Result<std::vector<DocumentBlock>> read_blocks_argument(const Json& blocks);

struct BuiltParagraphs {
  std::string xml;
  std::size_t paragraph_count = 0;
};

// The blocks as paragraphs after every block rule; `namespace_declaration` goes right after
// "<w:p" in each paragraph (empty, or `kWordNamespaceDeclaration`).
Result<BuiltParagraphs> build_docx_blocks(const std::vector<DocumentBlock>& blocks, const DocxStyleSupport& support,
                                          std::string_view namespace_declaration);

// Every scalar one XML 1.0 allows.
bool is_xml_char_text(std::string_view text);

// One paragraph: properties (style, numbering instance, alignment) always written, then the
// runs, "**" toggling bold unless the whole text is bold.
std::string docx_paragraph_xml(std::optional<std::string_view> style, std::optional<unsigned> numbering,
                               std::optional<std::string_view> align, std::string_view text, bool whole_bold,
                               std::string_view namespace_declaration);

// The document.xml of a new document around the built paragraphs.
std::string fresh_document_xml(std::string_view paragraphs);

// The seven-part package of a new document, each entry deflated and dated 1980-01-01 00:00:00.
Result<std::string> build_fresh_docx_package(std::string_view document_xml);

// The fixed parts of a new package, by entry name, in package order (document.xml left out).
struct FixedPart {
  std::string_view name;
  std::string_view xml;
};
const std::vector<FixedPart>& fresh_package_fixed_parts();

struct DocxAppendPoint {
  std::size_t offset = 0;
  bool declare_word_namespace = false;
};

// Where new paragraphs go: before the body's last `w:sectPr`, else after its last child element.
Result<DocxAppendPoint> find_docx_append_point(std::string_view document_xml);

// The package with `word/document.xml` written anew (its old method, the fixed date) and every
// other entry copied raw in its old place.
Result<std::string> write_docx_package(const DocxPackage& package, std::string_view document_xml);

}  // namespace zorvik::documents
