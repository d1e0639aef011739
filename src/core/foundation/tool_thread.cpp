/*
 * Builds the two failures of a tool's thread by joining the family's own opening words to a fixed
 * reason under the family's code.
 */
#include "core/foundation/tool_thread.h"

namespace zorvik::foundation {

Error spawn_failed_error(const ToolThreadFamily& family) {
  return tool_error_with_message(family.code,
                                 std::string(family.spawn_failed) + "the operating system refused a new thread");
}

Error thread_died_error(const ToolThreadFamily& family) {
  return tool_error_with_message(family.code, std::string(family.died) + std::string(kClosedChannel));
}

}  // namespace zorvik::foundation
