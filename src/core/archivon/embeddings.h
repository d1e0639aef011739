// Text embeddings from the model proxy's embeddings route, and the account's bearer token that
// pays for them. Used by the instruction embedding backfill and the context report.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace zorvik::archivon {

// The bearer token the setup wizard saved; the error says why there is none.
Result<SecretString> read_tenant_bearer();

// Posts {"model", "input"} to "<proxy base>/embeddings" and reads the first embedding of the
// answer. The error's code says why: "network" (retryable), "upstream", "parse", ...
Result<std::vector<float>> request_chunk_embeddings(std::string_view base_url, const SecretString& bearer,
                                                    std::string_view model, std::string_view text,
                                                    std::stop_token stop = {});

// The configured proxy base address, or a "not_configured" error saying it is not.
Result<std::string> embedding_proxy_base_url();

}  // namespace zorvik::archivon
