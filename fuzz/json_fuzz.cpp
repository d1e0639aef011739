// The strict JSON reader: any bytes are read or refused without a fault, and what it reads is
// written and read back to the same value, in both object forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

template <typename J>
void round_trip(const zorvik::Result<J>& parsed, zorvik::Result<J> (*parse)(std::string_view)) {
  if (!parsed) return;
  const std::string text = zorvik::json_text(*parsed);
  auto again = parse(text);
  if (!again || *again != *parsed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(zorvik::parse_json_strict(text), zorvik::parse_json_strict);
  round_trip(zorvik::parse_ordered_json_strict(text), zorvik::parse_ordered_json_strict);
  return 0;
}
