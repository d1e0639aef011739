// The Word document reader: the first byte picks what the rest is. Even: a whole package, opened
// in memory with its document, styles and numbering parts read and extracted. Odd: a
// word/document.xml text, extracted and searched for its append point. Every segment must lie
// inside the text, its paragraph must exist, and the segments must come grouped by paragraph.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/documents/package.h"
#include "core/documents/writer.h"

namespace {

void check_text(std::string_view xml) {
  auto text = zorvik::documents::extract_docx_text_segments(xml);
  if (!text) return;
  std::size_t last = 0;
  for (const auto& s : text->segments) {
    if (s.source_start > s.source_end || s.source_end > xml.size()) std::abort();
    if (s.paragraph >= text->paragraph_count || s.paragraph < last) std::abort();
    last = s.paragraph;
  }
  if (zorvik::documents::paragraph_texts(*text).size() != text->paragraph_count) std::abort();
  if (auto point = zorvik::documents::find_docx_append_point(xml); point && point->offset > xml.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 1) {
    check_text(rest);
    return 0;
  }
  auto package = zorvik::documents::open_docx_package("fuzz.docx", std::string(rest));
  if (!package) return 0;
  if (auto body = zorvik::documents::read_docx_body(*package)) check_text(*body);
  auto styles = zorvik::documents::read_optional_docx_part(*package, zorvik::documents::kStylesPart);
  auto numbering = zorvik::documents::read_optional_docx_part(*package, zorvik::documents::kNumberingPart);
  if (styles && numbering) (void)zorvik::documents::docx_style_support(*styles, *numbering);
  return 0;
}
