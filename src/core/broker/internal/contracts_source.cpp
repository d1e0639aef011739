/*
 * Parses the compiled-in contracts text on first use and aborts the process if it is malformed.
 */
#include "core/broker/internal/contracts_source.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/diagnostic.h"

namespace zorvik::broker::detail {

void contracts_defect(std::string_view what) {
  diagnostic_line("broker", "the compiled-in tool contracts are malformed: " + std::string(what));
  std::abort();
}

const Json& tool_contracts_source() {
  // The static local is initialised once, even with concurrent first callers, so later calls reuse
  // the same parsed list.
  static const Json tools = [] {
    auto parsed = parse_json_strict(kToolContractsJson);
    if (!parsed) contracts_defect(parsed.error().message);
    if (!parsed->is_object() || !parsed->contains("tools") || !(*parsed)["tools"].is_array())
      contracts_defect("`tools` is not a list");
    return (*parsed)["tools"];
  }();
  return tools;
}

}  // namespace zorvik::broker::detail
