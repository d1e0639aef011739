// Text embeddings from the model proxy's embeddings route, and the account's bearer token that
// pays for them. Used by the instruction embedding backfill and the context report.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"

namespace zorvik::archivon {

// The bearer token the setup wizard saved; the error text says why there is none.
std::expected<SecretString, std::string> read_tenant_bearer();

// Posts {"model", "input"} to "<proxy base>/embeddings" and reads the first embedding of the
// answer. Fails with a text, and sends nothing when the proxy address is not configured.
std::expected<std::vector<float>, std::string> request_chunk_embeddings(std::string_view base_url,
                                                                        const SecretString& bearer,
                                                                        std::string_view model, std::string_view text,
                                                                        std::stop_token stop = {});

// The configured proxy base address, or the text that says it is not configured.
std::expected<std::string, std::string> embedding_proxy_base_url();

}  // namespace zorvik::archivon
