// The plain text of a document the index admits: only Word documents (Office Open XML) give
// any, read through the index's own checked descriptor within fixed bounds. Used by index runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"

namespace zorvik::archivon {

inline constexpr std::size_t kMaxDocumentXmlBytes = 500000;

// For the extension "docx": the text nodes of `word/document.xml` (at most 500,000 bytes,
// stored or deflated, not encrypted, no document type declaration), those blank after trimming
// left out, joined with one blank; none for anything else, any failure and a blank result. The
// descriptor's offset moves; the descriptor stays open.
std::optional<std::string> extract_document_text(const platform::FileHandle& file, std::string_view extension);

}  // namespace zorvik::archivon
