#include "app/tool_table.h"

#include "app/setup.h"

#include <array>

#include "core/agent/tools.h"
#include "core/archivon/tools.h"
#include "core/broker/broker.h"
#include "core/browser/tools.h"
#include "core/channels/tools.h"
#include "core/desktop_control/tools.h"
#include "core/documents/tools.h"
#include "core/files/tools.h"
#include "core/git/tools.h"
#include "core/images/tools.h"
#include "core/jobs/tools.h"
#include "core/launcher/tools.h"
#include "core/mcp/tools.h"
#include "core/memory/tools.h"
#include "core/microsoft/tools.h"
#include "core/setup/tools.h"
#include "core/shell/tools.h"
#include "core/skills/tools.h"
#include "core/vault/tools.h"
#include "core/web/tools.h"

namespace zorvik::app {

namespace {

// Every tool of the catalogue has its executor in this build.
constexpr std::array<std::string_view, 0> kToolsNotBuilt{};

}  // namespace

std::span<const std::string_view> tools_not_built() { return kToolsNotBuilt; }

toolkit::ToolTable program_tool_table() {
  static const toolkit::ToolTable table = toolkit::ToolTable::join({
      files::tool_specs(),
      documents::tool_specs(),
      archivon::tool_specs(),
      memory::tool_specs(),
      git::tool_specs(),
      shell::tool_specs(),
      launcher::tool_specs(),
      web::tool_specs(),
      microsoft::tool_specs(),
      browser::tool_specs(),
      desktop_control::tool_specs(),
      images::tool_specs(),
      skills::tool_specs(),
      jobs::tool_specs(),
      vault::tool_specs(),
      setup::tool_specs(),
      agent::tool_specs(),
      channels::tool_specs(),
      mcp::tool_specs(),
  });
  return table;
}

Result<void> check_program_tool_table() { return broker::check_tool_table(program_tool_table(), tools_not_built()); }

foundation::ProgramServices& program_services() {
  static foundation::ProgramServices* const services = [] {
    auto* made = new foundation::ProgramServices();
    made->broker = new broker::Broker(program_tool_table(), made);
    return made;
  }();
  return *services;
}

void install_program_tools() { static_cast<void>(program_services()); }

}  // namespace zorvik::app
