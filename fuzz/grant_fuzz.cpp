// The grant readers: any bytes, as a standing grant file or as a request grant's JSON, are read
// or refused without a fault, and a grant either reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace authority = zorvik::authority;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto standing = authority::parse_standing_grant(bytes)) {
    auto written = authority::write_standing_grant(*standing);
    if (written) {
      auto again = authority::parse_standing_grant(*written);
      if (!again || *again != *standing) std::abort();
    }
  }
  if (auto request = authority::request_grant_from_json(bytes)) {
    const std::string written = zorvik::json_text(authority::request_grant_to_json(*request));
    auto again = authority::request_grant_from_json(written);
    if (!again || *again != *request) std::abort();
  }
  return 0;
}
