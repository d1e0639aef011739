// The table of the pages' 154 commands: the rows each area exports and the names of the
// commands not built yet, grouped by the area that will answer them. A name without a body is
// rejected with kind "unavailable". A command moves from the list below into its area's rows
// when its body is built; the checks at the end refuse to compile a table where it is in both.
#include "app/command_router.h"

#include <algorithm>
#include <array>

#include "app/app_commands.h"
#include "core/adaptation/commands.h"
#include "core/agent/commands.h"
#include "core/approvals/commands.h"
#include "core/authority/commands.h"
#include "core/channels/commands.h"
#include "core/channels/email_in.h"
#include "core/chats/commands.h"
#include "core/desktop_control/commands.h"
#include "core/files/commands.h"
#include "core/foundation/commands.h"
#include "core/images/commands.h"
#include "core/jobs/commands.h"
#include "core/launcher/commands.h"
#include "core/ledger/commands.h"
#include "core/mcp/commands.h"
#include "core/microsoft/commands.h"
#include "core/model/commands.h"
#include "core/scheduled_tasks/commands.h"
#include "core/setup/commands.h"
#include "core/skills/commands.h"
#include "core/vault/commands.h"
#include "core/voice/commands.h"

namespace zorvik::app {

namespace {

template <std::size_t... N>
consteval auto join_rows(const foundation::CommandRow (&... areas)[N]) {
  std::array<foundation::CommandRow, (N + ...)> all{};
  auto at = all.begin();
  ((at = std::copy(std::begin(areas), std::end(areas), at)), ...);
  return all;
}

constexpr auto kTable = join_rows(
    foundation::kCommandRows, model::kCommandRows, agent::kCommandRows, authority::kCommandRows,
    approvals::kCommandRows, setup::kCommandRows, vault::kCommandRows, ledger::kCommandRows, launcher::kCommandRows,
    microsoft::kCommandRows, mcp::kCommandRows, files::kCommandRows, jobs::kCommandRows, scheduled_tasks::kCommandRows,
    images::kCommandRows, skills::kCommandRows, adaptation::kCommandRows, desktop_control::kCommandRows,
    chats::kCommandRows, channels::kCommandRows, channels::kEmailInCommandRows, voice::kCommandRows, kCommandRows);
static_assert(kTable.size() == kCommandCount, "a command was added to or lost from the command table");
static_assert(command_table_fault(kTable).empty(), "the command table holds a name twice or a malformed name");

}  // namespace

std::span<const foundation::CommandRow, kCommandCount> command_table() { return kTable; }

foundation::CommandBody command_body(std::size_t index) { return index < kTable.size() ? kTable[index].body : nullptr; }

}  // namespace zorvik::app
