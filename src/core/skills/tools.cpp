/*
 * Turns JSON tool calls into typed calls on the skill and authored-tool functions, through one
 * constant table of rows. A row's reader, where it has one, checks the arguments and packs them
 * into a record inside std::any; its run function then verifies the host pin, takes the record
 * back out by type and hands its fields on. The reader and the run function of a row therefore
 * have to agree on the record type. Nothing here keeps state between calls, and a failed pin check
 * ends a call before its record is looked at.
 */
#include "core/skills/tools.h"

#include <any>
#include <array>
#include <utility>

#include "core/skills/authored_review.h"
#include "core/skills/authored_run.h"
#include "core/skills/authored_save.h"
#include "core/skills/listing.h"
#include "core/skills/saved_skills.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::skills {

namespace {

using toolkit::read_text_argument;
using toolkit::ToolCall;

// Dereferences the pin without a null check, so a ToolCall has to carry one before any of the run
// functions below is used.
Result<void> pinned(const toolkit::HostPin* pin) { return toolkit::verify_read_only_host_pin(*pin); }

// The host pin, then the tool's record.
template <typename Args>
Result<const Args*> pinned_arguments(const ToolCall& call) {
  // The order matters: when the pin does not verify, its error is the answer and the record is not
  // fetched. The result points at the call's record rather than copying it, so it must not outlive
  // the call.
  ZORVIK_TRY(pinned(call.pin));
  return toolkit::arguments_of<Args>(call);
}

// Name and content are required, and the first one that cannot be read ends the read with its
// error. The description is taken without ZORVIK_TRY, so leaving it out is no failure and the
// record then holds an empty optional.
Result<std::any> read_skill_save(const Json& args) {
  auto name = ZORVIK_TRY(read_text_argument(args, "name"));
  auto content = ZORVIK_TRY(read_text_argument(args, "content"));
  return std::any(
      SkillSaveArgs{std::move(name), std::move(content), toolkit::read_optional_text_argument(args, "description")});
}

Result<std::any> read_name(const Json& args) {
  auto name = ZORVIK_TRY(read_text_argument(args, "name"));
  return std::any(SkillNameArgs{std::move(name)});
}

// All four fields are required here, unlike skills.save, where the description may be missing.
Result<std::any> read_authored_save(const Json& args) {
  AuthoredSaveArgs read;
  // Each pair ties a field of the local record to its JSON member name, and the order of the pairs
  // decides which bad field is reported first: with both content and extension missing, the error
  // is about content. The pointers aim into `read`, so it may be moved out only after the loop.
  for (auto [field, member] : {std::pair{&read.name, "name"}, std::pair{&read.content, "content"},
                               std::pair{&read.extension, "extension"}, std::pair{&read.description, "description"}}) {
    auto text = ZORVIK_TRY(read_text_argument(args, member));
    *field = std::move(text);
  }
  return std::any(std::move(read));
}

// Only the name can fail this read; the item list is taken as it comes, and an empty list is a
// valid run without arguments.
Result<std::any> read_authored_run(const Json& args) {
  auto name = ZORVIK_TRY(read_text_argument(args, "name"));
  return std::any(AuthoredRunArgs{std::move(name), toolkit::read_text_items(args, "args")});
}

// The refusal does not depend on which tool was named; only the host pin comes before it. Nothing
// is approved either way.
Result<Json> refuse_authored_tool_approval(const ToolCall& call) {
  // The pin is still checked first, and its failure goes through before_anything_started, just as
  // the refusal is built with nothing_started. The record that read_name made for this row is not
  // looked at.
  ZORVIK_TRY(toolkit::before_anything_started(pinned(call.pin)));
  return fail(toolkit::nothing_started(
      tool_error_new("approval_required",
                     "Authored tools can be approved only through the interactive terminal flow or a live "
                     "review challenge in the desktop application.")));
}

// clang-format off
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "skills.list", .run = [](const ToolCall& call) -> Result<Json> {
       // The two list rows have no reader, so they check the pin alone and must not ask for a
       // record.
       ZORVIK_TRY(pinned(call.pin));
       return execute_skills_list();
     }},
    {.name = "skills.save", .read = read_skill_save, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<SkillSaveArgs>(call));
       return save_skill_tool(args->name, args->content, args->description);
     }},
    {.name = "skills.remove", .read = read_name, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<SkillNameArgs>(call));
       return remove_self_healing_tool(args->name);
     }},
    {.name = "tools.authored.list", .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       return execute_tools_authored_list();
     }},
    {.name = "tools.authored.save", .read = read_authored_save, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<AuthoredSaveArgs>(call));
       return save_authored_tool_tool(args->name, args->content, args->extension, args->description);
     }},
    {.name = "tools.authored.review", .read = read_name, .run = [](const ToolCall& call) -> Result<Json> {
       // Shares read_name with skills.remove, so the type asked for is SkillNameArgs here as well.
       auto args = ZORVIK_TRY(pinned_arguments<SkillNameArgs>(call));
       return execute_tools_authored_review(args->name);
     }},
    {.name = "tools.authored.run", .read = read_authored_run, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<AuthoredRunArgs>(call));
       return run_authored_tool_tool(args->name, args->args);
     }},
    {.name = "tools.authored.approve", .read = read_name, .run = refuse_authored_tool_approval},
});
// clang-format on

}  // namespace

// The span views a constant with static storage, so callers may keep it for the whole run of the
// program.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::skills
