#include "core/broker/tool_routing.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/broker/internal/argument_readers.h"
#include "core/broker/internal/broker_run_tools.h"

namespace zorvik::broker {

namespace {

using broker::read_optional_text_argument;
using broker::read_u64_argument;

Error broker_defect(std::string_view tool, std::string_view what) {
  return tool_error_new("internal_error", fmt::format("{} reached its executor without {}", tool, what));
}

// Collects the arguments one executor receives. The first reading the validation should have
// made impossible is kept and the call never reaches its executor.
class ArgumentReading {
 public:
  explicit ArgumentReading(const Json& source) : source_(source) {}

  ArgumentReading& text(std::string_view name) {
    if (auto value = read_optional_text_argument(source_, name)) {
      out_[std::string(name)] = std::move(*value);
    } else if (!defect_) {
      defect_ = tool_error_new("internal_error",
                               fmt::format("argument `{}` is missing or of the wrong kind after validation", name));
    }
    return *this;
  }
  ArgumentReading& optional_text(std::string_view name) {
    auto value = read_optional_text_argument(source_, name);
    out_[std::string(name)] = value ? Json(std::move(*value)) : Json(nullptr);
    return *this;
  }
  ArgumentReading& flag(std::string_view name) {
    const auto it = source_.find(name);
    out_[std::string(name)] = it != source_.end() && it->is_boolean() && it->get<bool>();
    return *this;
  }
  ArgumentReading& count(std::string_view name) {
    const auto value = read_u64_argument(source_, name);
    out_[std::string(name)] = value ? Json(*value) : Json(nullptr);
    return *this;
  }
  ArgumentReading& count_or(std::string_view name, std::uint64_t absent) {
    out_[std::string(name)] = read_u64_argument(source_, name).value_or(absent);
    return *this;
  }
  // A limit taken as an unsigned 32-bit value, `absent` when it is not a count.
  ArgumentReading& limit_u32(std::string_view name, std::uint32_t absent) {
    const auto value = read_u64_argument(source_, name);
    out_[std::string(name)] = value ? static_cast<std::uint32_t>(*value & 0xFFFFFFFFu) : absent;
    return *this;
  }
  // A limit with a default, 0 raised to 1 and a ceiling.
  ArgumentReading& bounded_limit(std::string_view name, std::uint64_t absent, std::uint64_t ceiling) {
    const std::uint64_t value = read_u64_argument(source_, name).value_or(absent);
    out_[std::string(name)] = std::clamp<std::uint64_t>(value, 1, ceiling);
    return *this;
  }
  ArgumentReading& list(std::string_view name) {
    out_[std::string(name)] = broker::read_text_items(source_, name);
    return *this;
  }
  ArgumentReading& number(std::string_view name) {
    const auto it = source_.find(name);
    if (it != source_.end() && it->is_number()) {
      out_[std::string(name)] = it->get<double>();
    } else if (!defect_) {
      defect_ = tool_error_new("internal_error",
                               fmt::format("argument `{}` is missing or of the wrong kind after validation", name));
    }
    return *this;
  }
  // The member's JSON value as it is, null when absent.
  ArgumentReading& value(std::string_view name) {
    const auto it = source_.find(name);
    out_[std::string(name)] = it != source_.end() ? *it : Json(nullptr);
    return *this;
  }
  ArgumentReading& put(std::string_view name, Json value) {
    out_[std::string(name)] = std::move(value);
    return *this;
  }
  ArgumentReading& take(Result<Json> read, std::string_view name) {
    if (read) {
      out_[std::string(name)] = std::move(*read);
    } else if (!defect_) {
      defect_ = read.error();
    }
    return *this;
  }

  Result<Json> finish() {
    if (defect_) return fail(std::move(*defect_));
    return std::move(out_);
  }

 private:
  const Json& source_;
  Json out_ = Json::object();
  std::optional<Error> defect_;
};

// What an arm leaves: an executor call to make, or its answer without one.
using ArmStep = std::variant<ExecutorCall, RouteOutcome>;

RouteOutcome answer(Result<Json> result, bool ends_dispatch = false) {
  return RouteOutcome{std::move(result), ends_dispatch};
}

ArmStep to_executor(const RouteInput& in, std::string_view executor, Result<Json> arguments) {
  if (!arguments) return answer(fail(std::move(arguments.error())));
  ExecutorCall call;
  call.tool_name = in.invocation->tool_name;
  call.executor = executor;
  call.arguments = std::move(*arguments);
  return call;
}

ArgumentReading read(const RouteInput& in) { return ArgumentReading(in.invocation->args); }

const Json& args_of(const RouteInput& in) { return in.invocation->args; }

ArmStep no_arguments(const RouteInput& in, std::string_view executor) {
  return to_executor(in, executor, Json::object());
}

// The seven undoable file and document tools take the rollback scope and the time budget first.
ArmStep undoable(const RouteInput& in, std::string_view executor, Result<Json> arguments) {
  if (!in.rollback_scope) return answer(fail(broker_defect(in.invocation->tool_name, "its rollback scope")));
  ArmStep step = to_executor(in, executor, std::move(arguments));
  if (auto* call = std::get_if<ExecutorCall>(&step)) {
    call->rollback_scope = &*in.rollback_scope;
    call->time_budget = in.time_budget;
  }
  return step;
}

// Arms that run only from reviewed facts of one form.
template <typename Form>
const broker::CapturedHostFacts* preflight_of(const RouteInput& in) {
  return in.preflight && std::holds_alternative<Form>(*in.preflight) ? &*in.preflight : nullptr;
}

ArmStep from_preflight(const RouteInput& in, std::string_view executor, const broker::CapturedHostFacts& preflight,
                       Result<Json> arguments) {
  ArmStep step = to_executor(in, executor, std::move(arguments));
  if (auto* call = std::get_if<ExecutorCall>(&step)) call->preflight = &preflight;
  return step;
}

// Facts captured before the reservation for every call of the tool; the arm takes them out.
ArmStep from_captured(RouteInput& in, std::string_view executor, std::optional<Json>& captured, std::string_view what) {
  if (!captured) return answer(fail(broker_defect(in.invocation->tool_name, what)));
  ExecutorCall call;
  call.tool_name = in.invocation->tool_name;
  call.executor = executor;
  call.captured = std::move(captured);
  captured.reset();
  return call;
}

// A material call admitted without its reviewed preflight is not run directly: the review is
// what makes it safe, so its absence is refused like a credential read.
RouteOutcome unreviewed_material(std::string_view what) {
  return answer(fail(tool_error_new("material_preflight_unavailable",
                                    fmt::format("{} executes only from its reviewed preflight", what))));
}

ArmStep mail_arm(const RouteInput& in, std::string_view executor, std::string_view kind) {
  return to_executor(in, executor,
                     read(in)
                         .text("to")
                         .text("subject")
                         .text("body")
                         .optional_text("cc")
                         .optional_text("bcc")
                         .optional_text("account")
                         .put("kind", std::string(kind))
                         .finish());
}

ArmStep image_arm(const RouteInput& in, std::string_view operation) {
  return to_executor(in, "execute_image_generate",
                     Json{{"operation", std::string(operation)}, {"arguments", args_of(in)}});
}

ArmStep browser_commitment_arm(const RouteInput& in) {
  const auto* preflight = preflight_of<broker::BrowserActionCommitment>(in);
  if (!preflight) return answer(fail(broker_defect(in.invocation->tool_name, "its browser commitment preflight")));
  return from_preflight(in, "execute_browser_commitment", *preflight, read(in).optional_text("text").finish());
}

Result<Json> element_ref(const RouteInput& in) {
  auto ref = broker::read_element_ref(args_of(in));
  if (!ref) return fail(ref.error());
  return Json(*ref);
}

// files.edit also takes one edit as top-level oldText, newText and replaceAll instead of a list.
Result<Json> edits_of(const RouteInput& in) {
  const Json& args = args_of(in);
  if (!args.contains("edits") && args.contains("oldText")) {
    Json single = {
        {"edits", Json::array({{{"oldText", args["oldText"]}, {"newText", args.value("newText", Json())}}})}};
    if (args.contains("replaceAll")) single["edits"][0]["replaceAll"] = args["replaceAll"];
    auto edits = broker::read_edits(single);
    if (!edits) return fail(edits.error());
    const auto& edit = edits->front();
    return Json::array({{{"oldText", edit.old_text}, {"newText", edit.new_text}, {"replaceAll", edit.replace_all}}});
  }
  auto edits = broker::read_edits(args);
  if (!edits) return fail(edits.error());
  Json list = Json::array();
  for (const auto& edit : *edits)
    list.push_back({{"oldText", edit.old_text}, {"newText", edit.new_text}, {"replaceAll", edit.replace_all}});
  return list;
}

Result<Json> optional_list(Result<std::optional<std::vector<std::string>>> read) {
  if (!read) return fail(read.error());
  return *read ? Json(**read) : Json(nullptr);
}

ArmStep agents_run_arm(const RouteInput& in) {
  SubAgentDelegation delegation;
  if (!in.standing_grant) {
    delegation.kind = SubAgentDelegation::Kind::none;
  } else if (in.request_grant && in.request_grant->jobId && in.request_grant->jobId->size() >= 10 &&
             in.request_grant->jobId->starts_with("agent-run:")) {
    delegation.kind = SubAgentDelegation::Kind::refused;
    delegation.refusal =
        tool_error_new("subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent");
  } else {
    delegation.kind = SubAgentDelegation::Kind::delegated;
    delegation.tenant_id = in.tenant_id;
    delegation.standing_grant = *in.standing_grant;
    if (in.request_grant) {
      delegation.request_grant = *in.request_grant;
      if (in.request_owner_principal) delegation.owner_principal = *in.request_owner_principal;
      if (in.request_binding_generation) delegation.binding_generation = *in.request_binding_generation;
      delegation.request_uses_spent =
          request_use_index(in.request_use_offset, in.request_use_base_sequence, in.invocation->sequence);
    }
    if (in.owner_source_text) delegation.owner_source_text = *in.owner_source_text;
  }
  ExecutorCall call;
  call.tool_name = in.invocation->tool_name;
  call.executor = "execute_agents_run";
  call.delegation = std::move(delegation);
  call.call = &in;
  return call;
}

ArmStep jobs_create_arm(const RouteInput& in) {
  ArgumentReading reading = read(in);
  reading.take(optional_list(broker::read_depends_on(args_of(in))), "dependsOn")
      .text("goal")
      .optional_text("classification")
      .optional_text("origin")
      .optional_text("chatId")
      .optional_text("label")
      .optional_text("parentTaskId");
  const bool authorized = in.request_grant && in.standing_grant && in.owner_source_text;
  reading.put("authorized", authorized);
  if (authorized) {
    reading.put("useIndex",
                request_use_index(in.request_use_offset, in.request_use_base_sequence, in.invocation->sequence));
    reading.put("nowMs", in.now_ms);
  }
  ArmStep step =
      to_executor(in, authorized ? "jobs_create_authorized_tool" : "execute_jobs_create", std::move(reading).finish());
  if (auto* call = std::get_if<ExecutorCall>(&step); call && authorized) call->call = &in;
  return step;
}

// The binding check runs before the rotation; both its refusal and a failed rotation end the
// dispatch at once.
ArmStep rotation_arm(const RouteInput& in) {
  const auto* preflight = preflight_of<broker::DeviceRotationFacts>(in);
  if (!preflight) return answer(fail(broker_defect(in.invocation->tool_name, "its device rotation preflight")));
  const auto& reviewed = std::get<broker::DeviceRotationFacts>(*preflight);
  if (reviewed.tenant_id != in.tenant_id || reviewed.principal_id != in.actor_id ||
      reviewed.old_device_id != in.device_id) {
    return answer(fail(tool_error_new("rotation_preflight_changed",
                                      "device rotation identity binding changed after exact-action approval")),
                  true);
  }
  return from_preflight(in, "execute_rotate_device_identity", *preflight, Json::object());
}

using ArmFn = ArmStep (*)(RouteInput&);

struct Arm {
  std::string_view tool;
  ArmFn fn;
};

// clang-format off
constexpr std::array kArms = std::to_array<Arm>({
  // Files, documents and attachments.
  {"files.read", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_files_read", read(in).text("path").count("offset").count("limit").finish()); }},
  {"files.list", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_files_list", read(in).text("path").count("depth").finish()); }},
  {"files.search", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_files_search", read(in).text("query").text("path").optional_text("suffix").flag("caseSensitive").count("maxResults").flag("includeIgnored").finish()); }},
  {"files.write", [](RouteInput& in) -> ArmStep { return undoable(in, "execute_files_write", read(in).text("path").text("content").finish()); }},
  {"files.edit", [](RouteInput& in) -> ArmStep {
    return undoable(in, "execute_files_edit", read(in).text("path").take(edits_of(in), "edits").finish());
  }},
  {"files.mkdir", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_files_mkdir", read(in).text("path").finish()); }},
  {"files.move", [](RouteInput& in) -> ArmStep { return undoable(in, "execute_files_move", read(in).text("from").text("to").flag("overwrite").finish()); }},
  {"files.copy", [](RouteInput& in) -> ArmStep { return undoable(in, "execute_files_copy", read(in).text("from").text("to").finish()); }},
  {"files.trash", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_files_trash", read(in).text("path").finish()); }},
  {"files.delete", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_files_delete_direct", read(in).text("path").flag("recursive").finish()); }},
  {"files.deletePermanent", [](RouteInput& in) -> ArmStep {
    const auto* preflight = preflight_of<broker::DeleteTargetFacts>(in);
    if (!preflight) return unreviewed_material("a permanent deletion");
    return from_preflight(in, "execute_files_delete", *preflight, Json::object());
  }},
  {"documents.read", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_documents_read", read(in).text("path").count_or("offsetChars", 0).count_or("maxChars", 40000).finish()); }},
  {"documents.replace", [](RouteInput& in) -> ArmStep {
    return undoable(in, "execute_documents_replace", read(in).text("sourcePath").text("outputPath").take(edits_of(in), "edits").finish());
  }},
  {"documents.write", [](RouteInput& in) -> ArmStep { return undoable(in, "execute_documents_write", read(in).text("outputPath").value("blocks").finish()); }},
  {"documents.append", [](RouteInput& in) -> ArmStep { return undoable(in, "execute_documents_append", read(in).text("path").value("blocks").finish()); }},
  {"attachments.read", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_attachments_read", read(in).text("path").finish()); }},

  // Git, shell and applications.
  {"git.status", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_git_status", read(in).text("repoPath").finish()); }},
  {"git.diff", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_git_diff", read(in).text("repoPath").flag("staged").list("paths").finish()); }},
  {"git.init", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_git_init", read(in).text("repoPath").optional_text("initialBranch").finish()); }},
  {"git.commit", [](RouteInput& in) -> ArmStep {
    const auto paths = args_of(in).find("paths");
    const bool listed = paths != args_of(in).end() && paths->is_array();
    return to_executor(in, "execute_git_commit", read(in).text("repoPath").text("message")
        .put("paths", listed ? Json(broker::read_text_items(args_of(in), "paths")) : Json(nullptr)).flag("all").finish());
  }},
  {"git.push", [](RouteInput& in) -> ArmStep { return from_captured(in, "execute_git_push", in.routine_push_facts, "its routine push facts"); }},
  {"git.rewrite", [](RouteInput& in) -> ArmStep {
    const auto* preflight = preflight_of<broker::GitPreflightFacts>(in);
    if (!preflight) return answer(fail(broker_defect(in.invocation->tool_name, "its destructive Git preflight")));
    return from_preflight(in, "execute_git_rewrite", *preflight, Json::object());
  }},
  {"shell.run", [](RouteInput& in) -> ArmStep {
    auto shell = broker::read_shell_run_args(args_of(in));
    if (!shell) return answer(fail(shell.error()));
    return to_executor(in, "execute_shell_run", Json{
        {"command", shell->command}, {"args", shell->args},
        {"cwd", shell->cwd ? Json(*shell->cwd) : Json(nullptr)},
        {"timeoutMs", shell->timeout_ms ? Json(*shell->timeout_ms) : Json(nullptr)},
        {"stdin", shell->stdin_text ? Json(*shell->stdin_text) : Json(nullptr)},
        {"loginShell", shell->login_shell}});
  }},
  {"apps.list", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_apps_list"); }},
  {"apps.launch", [](RouteInput& in) -> ArmStep {
    if (in.app_identity_preflight) return from_captured(in, "execute_apps_launch", in.app_identity_preflight, "");
    if (auto name = read(in).text("name").finish(); !name) return answer(fail(name.error()));
    return answer(fail(tool_error_new("capability_denied", "host does not implement apps.launch")));
  }},
  {"browser.open", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_browser_open", read(in).text("url").finish()); }},
  {"toolchains.list", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_toolchains_list"); }},

  // Web and browser.
  {"web.fetch", [](RouteInput& in) -> ArmStep {
    // The call's tenant goes on the scanner's audit of a flagged page.
    ArmStep step = from_captured(in, "execute_web_fetch", in.web_fetch_preflight, "its web fetch preflight");
    if (auto* call = std::get_if<ExecutorCall>(&step)) call->call = &in;
    return step;
  }},
  {"browser.navigate", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_browser_navigate", read(in).text("url").finish()); }},
  {"browser.snapshot", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_browser_snapshot"); }},
  {"browser.click", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_browser_click", read(in).take(element_ref(in), "ref").finish()); }},
  {"browser.fill", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_browser_fill", read(in).take(element_ref(in), "ref").text("text").finish()); }},
  {"browser.extract", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_browser_extract"); }},
  {"browser.closePage", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_browser_close_page"); }},
  {"browser.submit", [](RouteInput& in) -> ArmStep { return browser_commitment_arm(in); }},
  {"browser.fillSensitive", [](RouteInput& in) -> ArmStep { return browser_commitment_arm(in); }},

  // Desktop and images.
  {"cursor.position", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_cursor_position"); }},
  {"cursor.move", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_cursor_move", read(in).number("x").number("y").finish()); }},
  {"cursor.moveRelative", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_cursor_move_relative", read(in).number("dx").number("dy").finish()); }},
  {"cursor.click", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_cursor_click", read(in).text("button").finish()); }},
  {"cursor.scroll", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_cursor_scroll", read(in)
      .put("horizontal", broker::read_scroll_amount(args_of(in), "horizontal"))
      .put("vertical", broker::read_scroll_amount(args_of(in), "vertical")).finish()); }},
  {"cursor.drag", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_cursor_drag", read(in).number("toX").number("toY").text("button").finish()); }},
  {"keyboard.type", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_keyboard_type", read(in).text("text").finish()); }},
  {"keyboard.press", [](RouteInput& in) -> ArmStep {
    const auto modifiers = broker::read_key_modifiers(args_of(in));
    const Json read_modifiers = modifiers ? Json{{"command", modifiers->command}, {"shift", modifiers->shift},
                                                 {"option", modifiers->option}, {"control", modifiers->control}}
                                          : Json(nullptr);
    return to_executor(in, "execute_keyboard_press", read(in).put("modifiers", read_modifiers).text("key").finish());
  }},
  {"screen.capture", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_screen_capture", read(in).optional_text("path").finish()); }},
  {"image.create", [](RouteInput& in) -> ArmStep { return image_arm(in, "create"); }},
  {"image.edit", [](RouteInput& in) -> ArmStep { return image_arm(in, "edit"); }},
  {"image.remix", [](RouteInput& in) -> ArmStep { return image_arm(in, "remix"); }},

  // Document index and memory.
  {"archivon.search", [](RouteInput& in) -> ArmStep { return to_executor(in, "run_archivon_search", read(in).text("query").limit_u32("limit", 20).finish()); }},
  {"archivon.index", [](RouteInput& in) -> ArmStep { return to_executor(in, "run_archivon_index", read(in).text("root").count("maxFiles").count("maxDepth")
      .take(optional_list(broker::read_skip_dir_names(args_of(in))), "skipDirNames").finish()); }},
  {"archivon.embed", [](RouteInput& in) -> ArmStep { return to_executor(in, "run_archivon_embed", read(in).text("root").count("limit").finish()); }},
  {"memory.read", [](RouteInput& in) -> ArmStep { return to_executor(in, "read_memory_document", read(in).count("maxChars").text("name").finish()); }},
  {"memory.append", [](RouteInput& in) -> ArmStep { return to_executor(in, "append_memory_note", read(in).text("text").optional_text("name").finish()); }},

  // Skills, authored tools and sub-agents.
  {"skills.list", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_skills_list"); }},
  {"skills.save", [](RouteInput& in) -> ArmStep { return to_executor(in, "save_skill_tool", read(in).text("name").text("content").optional_text("description").finish()); }},
  {"skills.remove", [](RouteInput& in) -> ArmStep { return to_executor(in, "remove_self_healing_tool", read(in).text("name").finish()); }},
  {"tools.authored.list", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_tools_authored_list"); }},
  {"tools.authored.save", [](RouteInput& in) -> ArmStep { return to_executor(in, "save_authored_tool_tool", read(in).text("name").text("content").text("extension").text("description").finish()); }},
  {"tools.authored.review", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_tools_authored_review", read(in).text("name").finish()); }},
  {"tools.authored.run", [](RouteInput& in) -> ArmStep { return to_executor(in, "run_authored_tool_tool", read(in).text("name").list("args").finish()); }},
  {"tools.authored.approve", [](RouteInput& in) -> ArmStep {
    // The name is read but not passed: the refusal does not depend on which tool was named.
    if (auto name = read(in).text("name").finish(); !name) return answer(fail(name.error()));
    return no_arguments(in, "refuse_authored_tool_approval");
  }},
  {"agents.list", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_agents_list"); }},
  {"agents.save", [](RouteInput& in) -> ArmStep { return to_executor(in, "save_sub_agent_tool", read(in).text("name").text("content").list("allowedTools").optional_text("purposeTag").finish()); }},
  {"agents.run", [](RouteInput& in) -> ArmStep { return agents_run_arm(in); }},

  // Jobs.
  {"jobs.status", [](RouteInput& in) -> ArmStep { return to_executor(in, "jobs_status_tool", read(in).optional_text("jobId").bounded_limit("limit", 20, 20).finish()); }},
  {"jobs.create", [](RouteInput& in) -> ArmStep { return jobs_create_arm(in); }},
  {"jobs.cancel", [](RouteInput& in) -> ArmStep { return to_executor(in, "jobs_cancel_tool", read(in).text("jobId").finish()); }},

  // Channels.
  {"channels.catalog", [](RouteInput& in) -> ArmStep { return no_arguments(in, "channels_catalog"); }},
  {"channels.list", [](RouteInput& in) -> ArmStep { return no_arguments(in, "channels_list"); }},
  {"channels.connect", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_channels_connect", read(in).text("channelId").optional_text("secret").finish()); }},
  {"channels.enableTeams", [](RouteInput& in) -> ArmStep {
    const auto* preflight = preflight_of<broker::TeamsEnableFacts>(in);
    if (!preflight) return unreviewed_material("enabling Teams");
    return from_preflight(in, "channels_enable_teams", *preflight, Json::object());
  }},
  {"channels.pair", [](RouteInput& in) -> ArmStep { return to_executor(in, "channels_pair", read(in).text("channelId").finish()); }},
  {"channels.send", [](RouteInput& in) -> ArmStep { return to_executor(in, "channels_send", read(in).text("channelId").text("text").finish()); }},
  {"channels.adapter.save", [](RouteInput& in) -> ArmStep { return to_executor(in, "channels_adapter_save", read(in).value("spec").finish()); }},
  {"channels.adapter.remove", [](RouteInput& in) -> ArmStep { return to_executor(in, "channels_adapter_remove", read(in).text("channelId").finish()); }},
  {"telegram.status", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_telegram_status"); }},
  {"telegram.notify", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_telegram_notify", read(in).text("text").finish()); }},

  // Mail and calendar.
  {"mail.list", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_mail_list", read(in).limit_u32("limit", 20).flag("unreadOnly").finish()); }},
  {"mail.draft", [](RouteInput& in) -> ArmStep { return mail_arm(in, "execute_mail_draft", "draft"); }},
  {"mail.send", [](RouteInput& in) -> ArmStep { return mail_arm(in, "execute_mail_send", "send"); }},
  {"calendar.list", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_calendar_list", read(in).bounded_limit("limit", 1, 30).finish()); }},
  {"calendar.create", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_calendar_create", read(in).text("title").text("start").text("end")
      .optional_text("calendarName").optional_text("location").optional_text("notes").finish()); }},

  // MCP.
  {"mcp.servers", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_mcp_servers"); }},
  {"mcp.tools", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_mcp_tools", read(in).text("server").finish()); }},
  {"mcp.add", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_mcp_add", read(in).text("name").text("url").optional_text("description").optional_text("bearerToken").finish()); }},
  {"mcp.remove", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_mcp_remove", read(in).text("name").finish()); }},
  {"mcp.call", [](RouteInput& in) -> ArmStep {
    const auto* preflight = preflight_of<broker::McpCallFacts>(in);
    if (!preflight) return unreviewed_material("an MCP call");
    const auto arguments = args_of(in).find("arguments");
    return from_preflight(in, "check_mcp_call_unchanged", *preflight, read(in)
        .put("arguments", arguments != args_of(in).end() ? *arguments : Json::object()).finish());
  }},

  // Vault, identity and runtime.
  {"vault.save", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_vault_save", Json(args_of(in))); }},
  {"vault.list", [](RouteInput& in) -> ArmStep { return to_executor(in, "execute_vault_list", read(in).optional_text("tag").finish()); }},
  {"vault.lock", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_vault_lock"); }},
  {"vault.get", [](RouteInput& in) -> ArmStep {
    const auto* preflight = preflight_of<broker::VaultReadFacts>(in);
    if (!preflight) return unreviewed_material("a credential read");
    return from_preflight(in, "execute_vault_get", *preflight, Json::object());
  }},
  {"security.rotateDeviceIdentity", [](RouteInput& in) -> ArmStep { return rotation_arm(in); }},
  {"runtime.status", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_runtime_status"); }},
  {"runtime.selfcheck", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_runtime_selfcheck"); }},
  {"runtime.restart", [](RouteInput& in) -> ArmStep {
    if (auto reason = read(in).text("reason").finish(); !reason) return answer(fail(reason.error()));
    return answer(fail(tool_error_new("capability_denied", "read-only host cannot restart the gateway")));
  }},
  {"time.now", [](RouteInput& in) -> ArmStep { return no_arguments(in, "execute_time_now"); }},
});
// clang-format on

const std::unordered_map<std::string_view, ArmFn>& arms_by_name() {
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string_view, ArmFn>();
    for (const auto& arm : kArms) map->emplace(arm.tool, arm.fn);
    return map;
  }();
  return *table;
}

}  // namespace

std::span<const std::string_view> routed_tool_names() {
  static const auto names = [] {
    std::array<std::string_view, kArms.size()> out{};
    std::ranges::transform(kArms, out.begin(), &Arm::tool);
    return out;
  }();
  return names;
}

RouteOutcome route_tool_call(RouteInput& input, const ExecutorLookup& executors) {
  if (!input.invocation || !input.pin) {
    return answer(
        fail(tool_error_new("internal_error", "a tool call reached routing without its invocation or host pin")));
  }
  const auto arm = arms_by_name().find(input.invocation->tool_name);
  if (arm == arms_by_name().end()) {
    return answer(fail(broker_defect(input.invocation->tool_name, "a catalogue entry")));
  }
  ArmStep step = arm->second(input);
  if (auto* outcome = std::get_if<RouteOutcome>(&step)) return std::move(*outcome);

  ExecutorCall& call = std::get<ExecutorCall>(step);
  call.stop = input.stop;
  // A refused delegation is the sub-agent executor's answer; nothing runs for it.
  if (call.delegation && call.delegation->kind == SubAgentDelegation::Kind::refused) {
    return answer(fail(*call.delegation->refusal));
  }
  const Executor* executor = executors ? executors(call.executor) : nullptr;
  Result<Json> result = executor ? (*executor)(*input.pin, call) : fail(not_available_in_this_build(call.tool_name));
  // A failed device rotation ends the dispatch at once, as its binding check does.
  const bool ends_dispatch = call.executor == "execute_rotate_device_identity" && !result;
  return answer(std::move(result), ends_dispatch);
}

}  // namespace zorvik::broker
