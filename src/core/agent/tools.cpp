/*
 * Declares the agents.list, agents.save and agents.run tools as one constant table. Where a tool
 * takes arguments, its reader turns the JSON into a typed struct held in a std::any, and its run
 * function takes the same type back out. The work itself is done by the skills code and by
 * execute_agents_run.
 */
#include "core/agent/tools.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/sub_agents.h"
#include "core/skills/listing.h"
#include "core/skills/sub_agents.h"
#include "core/toolkit/arguments.h"

namespace zorvik::agent {

namespace {

struct AgentsSaveArgs {
  std::string name;
  std::string content;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> purpose_tag;
};

// Name and content must be readable or the call fails here; the tool list and purpose tag are read
// without an error path.
Result<std::any> read_agents_save(const Json& args) {
  auto name = ZORVIK_TRY(toolkit::read_text_argument(args, "name"));
  auto content = ZORVIK_TRY(toolkit::read_text_argument(args, "content"));
  return std::any(AgentsSaveArgs{std::move(name), std::move(content), toolkit::read_text_items(args, "allowedTools"),
                                 toolkit::read_optional_text_argument(args, "purposeTag")});
}

// An absent text becomes empty instead of failing here, which leaves the refusal to the run: an
// empty request on the direct path answers "request is empty".
Result<std::any> read_agents_run(const Json& args) {
  return std::any(AgentsRunArgs{toolkit::read_optional_text_argument(args, "name").value_or(""),
                                toolkit::read_optional_text_argument(args, "request").value_or("")});
}

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "agents.list",
     .run = [](const toolkit::ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
       return skills::execute_agents_list();
     }},
    {.name = "agents.save",
     .read = read_agents_save,
     .run = [](const toolkit::ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
       // The type named here must match the one read_agents_save stores.
       auto args = ZORVIK_TRY(toolkit::arguments_of<AgentsSaveArgs>(call));
       return skills::save_sub_agent_tool(args->name, args->content, args->allowed_tools, args->purpose_tag);
     }},
    {.name = "agents.run",
     .read = read_agents_run,
     .run = [](const toolkit::ToolCall& call) -> Result<Json> {
       // The child turn's calls go through the broker that runs this one.
       const broker::Broker* broker = broker::broker_of(call.services);
       // Without a broker the child turn could not make its calls, so the tool fails before
       // anything starts. The host pin is checked later, inside execute_agents_run.
       if (!broker) return fail(toolkit::missing_before_run(call.tool_name, "the program's broker"));
       return execute_agents_run(call, session_engine_runner(*broker));
     }},
});

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::agent
