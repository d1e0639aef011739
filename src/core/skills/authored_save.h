// Saving an authored tool: the assistant's script written into the data folder's "tools" under
// its name and extension, with a short header for the common script kinds, after the name, size
// and safety checks. A save approves nothing: the answer says whether the owner has already
// approved exactly these bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/skills/self_extension.h"

namespace zorvik::skills {

inline constexpr std::uint64_t kToolContentMaxBytes = 1'048'576;

// The header saved before a tool's content for its extension (sh, py, js, mjs, ts; empty for
// any other): the name, the description's first line and the time of `unix_seconds` in UTC.
std::string tool_script_header(std::string_view name, std::string_view extension, std::string_view description,
                               std::uint64_t unix_seconds);

// Checks the name, extension, size and description, scans the text to store ("safety_refused"),
// writes <data>/tools/<name>.<extension> (replacing a file of that name) and appends its audit
// line. Content beginning with "#!" is stored as given; other content gets the header before it
// and one line feed after it.
Result<SelfHealingSaveResult> tool_save(std::string_view name, std::string_view content, std::string_view extension,
                                        std::string_view description);

// The executor of tools.authored.save (after the host pin): the save result with the stored
// "source", its "contentSha256" and "approval": "approved" when the ledger holds the owner's
// approval of exactly these bytes, else "pending_review".
Result<Json> save_authored_tool_tool(std::string name, std::string content, std::string extension,
                                     std::string description);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: the clock of the headers' time, in Unix seconds (none: the system clock).
void set_authored_tool_save_clock(std::function<std::uint64_t()> clock);
}  // namespace test_seams
#endif

}  // namespace zorvik::skills
