// The approval card's line of a held permanent deletion: what the broker found at the path when it
// captured the target, shown beside the assistant's words, which may name something else (a path
// through a link).
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace zorvik::files {

// From the captured target's facts: the resolved path, its kind, the number of entries and the
// size; none when the facts are not a delete target's.
std::optional<std::string> reviewed_delete_text(const Json& host_facts);

}  // namespace zorvik::files
