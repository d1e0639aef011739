// The bodies of the Word document tools the broker runs after its gates: `documents.read` (the
// paragraph text of a document in character windows), `documents.write` (a new document from
// typed blocks) and `documents.append` (typed blocks added at the end of an existing document's
// body). The two writers act only after the emergency stop and the approval prompt allow it, and
// write under a freshly minted rollback contract whose reference they return. The broker checks
// the host pin before it calls any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "core/files/manifest.h"

namespace zorvik::documents {

inline constexpr std::uint64_t kMaxReadWindowChars = 40000;

Result<Json> execute_documents_read(std::string_view path, std::uint64_t offset_chars, std::uint64_t max_chars);

// `blocks` is the argument as sent (JSON null when absent); `ttl` the rollback lifetime.
Result<Json> execute_documents_write(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                     std::string_view output_path, const Json& blocks);
Result<Json> execute_documents_append(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                      std::string_view path, const Json& blocks);

}  // namespace zorvik::documents
