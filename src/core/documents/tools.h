// The bodies of the Word document tools the broker runs after its gates: `documents.read` (the
// paragraph text of a document in character windows), `documents.write` (a new document from
// typed blocks), `documents.append` (typed blocks added at the end of an existing document's
// body) and `documents.replace` (a revised copy with text edits, never written onto its source).
// The writers act only after the emergency stop and the approval prompt allow it, and
// write under a freshly minted rollback contract whose reference they return. The broker checks
// the host pin before it calls any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "core/documents/replace.h"
#include "core/files/manifest.h"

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

}  // namespace zorvik::documents
