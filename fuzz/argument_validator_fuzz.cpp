// The argument validator: any JSON value, as the arguments of any catalogued tool (the first
// byte picks the tool), is accepted or refused without a fault, and a refusal's explanation
// for the model is built without one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "core/broker/argument_validation.h"
#include "core/broker/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto catalog = zorvik::broker::local_tool_catalog();
  if (catalog.empty()) std::abort();
  const auto& tool = catalog[data[0] % catalog.size()];
  auto args = zorvik::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!args) return 0;

  if (auto accepted = zorvik::broker::build_tool_argument_validator(*args, tool.name); !accepted)
    (void)zorvik::broker::validate_against_schema(tool, *args);
  return 0;
}
