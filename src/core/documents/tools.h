// The specs of the Word document tools, with their arguments records, and their bodies: `documents.read` (the
// paragraph text of a document in character windows), `documents.write` (a new document from
// typed blocks), `documents.append` (typed blocks added at the end of an existing document's
// body) and `documents.replace` (a revised copy with text edits, never written onto its source).
// The writers act only after the emergency stop and the approval prompt allow it, and
// write under a freshly minted rollback contract whose reference they return. Each run checks
// the host pin before it calls a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/documents/replace.h"
#include "core/files/manifest.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::documents {

inline constexpr std::uint64_t kMaxReadWindowChars = 40000;

Result<Json> execute_documents_read(std::string_view path, std::uint64_t offset_chars, std::uint64_t max_chars);

// `blocks` is the argument as sent (JSON null when absent); `ttl` the rollback lifetime.
Result<Json> execute_documents_write(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                     std::string_view output_path, const Json& blocks);
Result<Json> execute_documents_append(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                      std::string_view path, const Json& blocks);
// The source is only read; the copy goes to `output_path`, which may not be the source under any
// name (its canonical path or, when it exists, its device and inode).
Result<Json> execute_documents_replace(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                       std::string_view source_path, std::string_view output_path,
                                       std::span<const TextEdit> edits);

// The arguments records, as the readers make them.
struct DocumentsReadArgs {
  std::string path;
  std::uint64_t offset_chars = 0;  // 0 unless a non-negative integer
  std::uint64_t max_chars = 0;     // kMaxReadWindowChars unless a non-negative integer
  bool operator==(const DocumentsReadArgs&) const = default;
};
struct DocumentsReplaceArgs {
  std::string source_path;
  std::string output_path;
  std::vector<TextEdit> edits;
  bool operator==(const DocumentsReplaceArgs&) const = default;
};
// documents.write ("outputPath") and documents.append ("path"): the blocks as sent, null when
// absent.
struct DocumentsBlocksArgs {
  std::string path;
  Json blocks;
  bool operator==(const DocumentsBlocksArgs&) const = default;
};

// The specs of documents.read, documents.replace, documents.write and documents.append.
std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::documents
