// Text embeddings from the model proxy's embeddings route, and the account's bearer token that
// pays for them. Used by the chunk embedding pass, the instruction embedding backfill and the
// context report.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace zorvik::archivon {

inline constexpr std::size_t kMaxEmbeddingRequestBytes = 1048576;
inline constexpr std::size_t kMaxEmbeddingAnswerBytes = 4194304;
inline constexpr std::size_t kMaxEmbeddingRequestHeaderBytes = 32768;
inline constexpr std::size_t kMaxEmbeddingRequestHeaders = 32;
inline constexpr std::size_t kMaxEmbeddingAnswerHeaders = 64;

// The bearer token the setup wizard saved. "io_failed" either way: "read wizard creds: <message>
// (<code>)" when the store fails, "no tenant credential present ..." when there is none.
Result<SecretString> read_tenant_bearer();

// Posts {"model", "input"} to "<proxy base>/embeddings" (the base already ends in the version)
// with the headers Authorization, Accept, X-Zorvik-Surface and Content-Type in that order, and
// reads the first embedding of the answer; an empty one is a valid answer. It holds an outbound
// lease for its whole run: an engaged stop cuts the exchange at once and answers "halted" (or
// "lease_expired"); `stop` ends it as "cancelled". Every other failure is "io_failed".
Result<std::vector<float>> request_chunk_embeddings(std::string_view base_url, const SecretString& bearer,
                                                    std::string_view model, std::string_view text,
                                                    std::stop_token stop = {});

// The configured proxy base address, or a "not_configured" error saying it is not.
Result<std::string> embedding_proxy_base_url();

// The values in order as 4-byte little-endian IEEE 754 singles; no header.
std::string embedding_to_blob(std::span<const float> vector);

// The numbers at /data/0/embedding, or "io_failed" with the text saying why there are none.
Result<std::vector<float>> parse_embedding_response(std::string_view body);

// "halted", "lease_expired" and "approval_pending": the codes that end a pass instead of one item.
bool is_outbound_stop_code(std::string_view code);
// A stop code kept as it is; every other code becomes "io_failed" with the same message.
Error map_outbound_error(Error error);

}  // namespace zorvik::archivon
