// The profile reader: any bytes of profile.json are read or refused without a fault, and a
// profile it reads is written and read back to the same profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/authority/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace authority = zorvik::authority;
  auto profile = authority::read_profile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile) return 0;
  auto again = authority::read_profile(authority::serialize_profile(*profile));
  if (!again || *again != *profile) std::abort();
  return 0;
}
