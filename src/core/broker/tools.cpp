// The broker area's registration of its executors, the join of every area's rows into the
// lookup the broker's entry is given, and the names of the executors whose area this build does
// not hold yet.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "base/diagnostic.h"
#include "core/archivon/chunk_embed.h"
#include "core/archivon/tools.h"
#include "core/broker/internal/argument_readers.h"
#include "core/broker/internal/broker_run_tools.h"
#include "core/broker/internal/reviewed_targets.h"
#include "core/broker/internal/runtime_tools.h"
#include "core/broker/tool_routing.h"
#include "core/browser/approved_actions.h"
#include "core/browser/browser_tools.h"
#include "core/browser/page_actions.h"
#include "core/browser/page_snapshot.h"
#include "core/desktop_control/cursor_gestures.h"
#include "core/desktop_control/cursor_tools.h"
#include "core/desktop_control/keyboard_tools.h"
#include "core/desktop_control/screen_capture.h"
#include "core/documents/tools.h"
#include "core/files/attachments.h"
#include "core/files/tools.h"
#include "core/files/trash.h"
#include "core/files/write_tools.h"
#include "core/git/push.h"
#include "core/git/rewrite.h"
#include "core/git/tools.h"
#include "core/images/image_tool.h"
#include "core/jobs/job_create.h"
#include "core/jobs/tools.h"
#include "core/launcher/app_index.h"
#include "core/launcher/app_launch.h"
#include "core/launcher/browser_open.h"
#include "core/memory/memory_files.h"
#include "core/shell/tools.h"
#include "core/skills/authored_review.h"
#include "core/skills/authored_run.h"
#include "core/skills/authored_save.h"
#include "core/skills/listing.h"
#include "core/skills/saved_skills.h"
#include "core/skills/sub_agents.h"
#include "core/vault/rotation.h"
#include "core/vault/tools.h"
#include "core/web/web_fetch.h"

namespace zorvik::broker {

namespace {

// Every executor an arm names whose area this build does not hold yet. Each answers
// `not_available_in_this_build`; an executor moves from here to its area's own rows when the
// area lands.
constexpr auto kUnbuiltExecutors = std::to_array<std::string_view>({
    // Desktop and images.
    // Channels.
    "channels_catalog",
    "channels_list",
    "execute_channels_connect",
    "channels_enable_teams",
    "channels_pair",
    "channels_send",
    "channels_adapter_save",
    "channels_adapter_remove",
    "execute_telegram_status",
    "execute_telegram_notify",
    // Mail and calendar.
    "execute_mail_list",
    "execute_mail_draft",
    "execute_mail_send",
    "execute_calendar_list",
    "execute_calendar_create",
    // MCP.
    "execute_mcp_servers",
    "execute_mcp_tools",
    "execute_mcp_add",
    "execute_mcp_remove",
    "check_mcp_call_unchanged",
});

Result<Json> as_json(Result<OrderedJson> ordered) {
  if (!ordered) return fail(ordered.error());
  return Json(*ordered);
}

// What routing prepared for an executor: a text it guarantees, and counts, texts and flags that
// read as none (false) when absent or null.
std::string text_argument(const Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_argument(const Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_argument(const Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A coordinate routing read as a floating-point number; none (null) reads as not a number, which
// the executor refuses.
double number_argument(const Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  return it != arguments.end() && it->is_number() ? it->get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// The ref routing read as an unsigned 32-bit number.
std::uint32_t element_ref_argument(const Json& arguments) {
  return static_cast<std::uint32_t>(count_argument(arguments, "ref").value_or(0));
}

// A scroll amount routing read as a 32-bit integer; 0 when absent.
std::int32_t scroll_argument(const Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  return it != arguments.end() && it->is_number_integer() ? it->get<std::int32_t>() : 0;
}

bool flag_argument(const Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// The jobs.create arguments as routing read them; dependsOn is null when absent.
jobs::JobsCreateArgs jobs_create_args(const Json& arguments) {
  jobs::JobsCreateArgs args;
  args.goal = text_argument(arguments, "goal");
  args.classification = optional_text_argument(arguments, "classification");
  args.origin = optional_text_argument(arguments, "origin");
  args.chatId = optional_text_argument(arguments, "chatId");
  args.label = optional_text_argument(arguments, "label");
  args.parentTaskId = optional_text_argument(arguments, "parentTaskId");
  if (const auto it = arguments.find("dependsOn"); it != arguments.end() && it->is_array())
    args.dependsOn = read_text_items(arguments, "dependsOn");
  return args;
}

// The owner's authority routing handed the authorized jobs.create, which it chooses only when the
// call holds a request grant, the standing grant and the owner's words.
Result<Json> run_authorized_jobs_create(const ExecutorCall& call) {
  const RouteInput* in = call.call;
  if (in == nullptr || in->request_grant == nullptr || in->standing_grant == nullptr ||
      in->owner_source_text == nullptr || in->request_owner_principal == nullptr ||
      in->request_binding_generation == nullptr) {
    return fail(tool_error_new("internal_error", "jobs.create reached its executor without the owner's authority"));
  }
  const jobs::JobsCreateAuthority authority{
      .session = {in->tenant_id, *in->standing_grant},
      .parent = *in->request_grant,
      .owner_principal = *in->request_owner_principal,
      .desktop_binding = *in->request_binding_generation,
      .owner_text = *in->owner_source_text,
      .use_offset = static_cast<std::uint32_t>(count_argument(call.arguments, "useIndex").value_or(0)),
      .now_ms = count_argument(call.arguments, "nowMs").value_or(0),
  };
  return jobs::jobs_create_authorized_tool(jobs_create_args(call.arguments), authority);
}

// clang-format off
constexpr auto kBrokerExecutors = std::to_array<ExecutorRow>({
    {"execute_runtime_status",
     [](const toolkit::HostPin& pin, const ExecutorCall&) { return as_json(broker::runtime_status_tool(pin)); }},
    {"execute_time_now",
     [](const toolkit::HostPin& pin, const ExecutorCall&) { return as_json(broker::time_now_tool(pin)); }},
    {"execute_toolchains_list", [](const toolkit::HostPin& pin, const ExecutorCall&) { return list_toolchains(pin); }},
    // A permanent deletion runs only from the owner's reviewed target, checked again first.
    {"execute_files_delete",
     [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       const auto* reviewed = call.preflight ? std::get_if<broker::DeleteTargetFacts>(call.preflight) : nullptr;
       if (!reviewed)
         return fail(tool_error_new("material_preflight_unavailable",
                                    "a permanent deletion executes only from its reviewed preflight"));
       return broker::execute_files_delete(pin, *reviewed);
     }},
    {"execute_files_delete_direct",
     [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       return broker::execute_files_delete_direct(pin, text_argument(call.arguments, "path"),
                                                  flag_argument(call.arguments, "recursive"));
     }},
    {"refuse_authored_tool_approval",
     [](const toolkit::HostPin& pin, const ExecutorCall&) { return refuse_authored_tool_approval(pin); }},
    // The read-only file tools, each after the host pin and under the turn's stop.
    {"execute_files_read", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return files::execute_files_read(text_argument(call.arguments, "path"), count_argument(call.arguments, "offset"),
                                        count_argument(call.arguments, "limit"), call.stop);
     }},
    {"execute_files_list", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return files::execute_files_list(text_argument(call.arguments, "path"), count_argument(call.arguments, "depth"),
                                        call.stop);
     }},
    {"execute_files_search", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       files::FilesSearchArgs args;
       args.query = text_argument(call.arguments, "query");
       args.path = text_argument(call.arguments, "path");
       args.suffix = optional_text_argument(call.arguments, "suffix");
       args.case_sensitive = flag_argument(call.arguments, "caseSensitive");
       args.max_results = count_argument(call.arguments, "maxResults");
       args.include_ignored = flag_argument(call.arguments, "includeIgnored");
       return files::execute_files_search(args, call.stop);
     }},
    // The file tools that change files, each after the host pin; the undoable ones under the
    // rollback scope and lifetime routing prepared for them.
    {"execute_files_write", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "files.write reached its executor without its rollback scope"));
       return files::execute_files_write(*call.rollback_scope, call.time_budget, text_argument(call.arguments, "path"),
                                         text_argument(call.arguments, "content"));
     }},
    {"execute_files_edit", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "files.edit reached its executor without its rollback scope"));
       auto requests = read_edits(call.arguments);
       if (!requests) return fail(requests.error());
       std::vector<files::FileEdit> edits;
       for (auto& edit : *requests)
         edits.push_back({std::move(edit.old_text), std::move(edit.new_text), edit.replace_all});
       return files::execute_files_edit(*call.rollback_scope, call.time_budget, text_argument(call.arguments, "path"),
                                        edits);
     }},
    {"execute_files_mkdir", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return files::execute_files_mkdir(text_argument(call.arguments, "path"));
     }},
    {"execute_files_move", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "files.move reached its executor without its rollback scope"));
       return files::execute_files_move(*call.rollback_scope, call.time_budget, text_argument(call.arguments, "from"),
                                        text_argument(call.arguments, "to"), flag_argument(call.arguments, "overwrite"));
     }},
    {"execute_files_copy", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "files.copy reached its executor without its rollback scope"));
       return files::execute_files_copy(*call.rollback_scope, call.time_budget, text_argument(call.arguments, "from"),
                                        text_argument(call.arguments, "to"));
     }},
    {"execute_files_trash", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return files::execute_files_trash(text_argument(call.arguments, "path"));
     }},
    // The Word document tools, each after the host pin; the two writers under the rollback scope
    // and lifetime routing prepared for them.
    {"execute_documents_read", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return documents::execute_documents_read(text_argument(call.arguments, "path"),
                                                count_argument(call.arguments, "offsetChars").value_or(0),
                                                count_argument(call.arguments, "maxChars").value_or(0));
     }},
    {"execute_documents_write", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "documents.write reached its executor without its rollback scope"));
       return documents::execute_documents_write(*call.rollback_scope, call.time_budget,
                                                 text_argument(call.arguments, "outputPath"),
                                                 call.arguments.value("blocks", Json()));
     }},
    {"execute_documents_append", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "documents.append reached its executor without its rollback scope"));
       return documents::execute_documents_append(*call.rollback_scope, call.time_budget,
                                                  text_argument(call.arguments, "path"),
                                                  call.arguments.value("blocks", Json()));
     }},
    {"execute_documents_replace", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.rollback_scope) return fail(tool_error_new("internal_error", "documents.replace reached its executor without its rollback scope"));
       auto requests = read_edits(call.arguments);
       if (!requests) return fail(requests.error());
       std::vector<documents::TextEdit> edits;
       for (auto& edit : *requests)
         edits.push_back({std::move(edit.old_text), std::move(edit.new_text), edit.replace_all});
       return documents::execute_documents_replace(*call.rollback_scope, call.time_budget,
                                                   text_argument(call.arguments, "sourcePath"),
                                                   text_argument(call.arguments, "outputPath"), edits);
     }},
    {"execute_attachments_read", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return files::execute_attachments_read(text_argument(call.arguments, "path"));
     }},
    // The vault's tools, each after the host pin; a credential read runs only from the entry the
    // owner reviewed.
    {"execute_vault_save", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return vault::execute_vault_save(call.arguments);
     }},
    {"execute_vault_list", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       const auto tag = call.arguments.find("tag");
       return vault::execute_vault_list(tag != call.arguments.end() && tag->is_string()
                                            ? std::optional<std::string>(tag->get<std::string>())
                                            : std::nullopt);
     }},
    {"execute_vault_lock", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return vault::execute_vault_lock();
     }},
    {"execute_vault_get", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       const auto* reviewed = call.preflight ? std::get_if<broker::VaultReadFacts>(call.preflight) : nullptr;
       if (!reviewed)
         return fail(tool_error_new("material_preflight_unavailable",
                                    "a credential read executes only from its reviewed preflight"));
       return vault::execute_vault_get(*reviewed);
     }},
    // The device identity rotation, after the host pin, only from the approval the owner reviewed.
    {"execute_rotate_device_identity", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       const auto* reviewed = call.preflight ? std::get_if<broker::DeviceRotationFacts>(call.preflight) : nullptr;
       if (!reviewed)
         return fail(tool_error_new("material_preflight_unavailable",
                                    "a device rotation executes only from its reviewed preflight"));
       auto rotated = vault::execute_rotate_device_identity({.transactionId = reviewed->transaction_id,
                                                             .tenantId = reviewed->tenant_id,
                                                             .principalId = reviewed->principal_id,
                                                             .oldDeviceId = reviewed->old_device_id,
                                                             .oldDeviceSha256 = reviewed->old_device_sha256,
                                                             .latchRecordedAt = reviewed->latch_recorded_at,
                                                             .latchProofSha256 = reviewed->latch_proof_sha256,
                                                             .argsSha256 = reviewed->args_sha256,
                                                             .expiresAtMs = reviewed->expires_at_ms});
       if (!rotated) return fail(rotated.error());
       return vault::write_rotation_result(*rotated);
     }},
    // The Git tools, each after the host pin.
    {"execute_git_status", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return git::execute_git_status(call.arguments.value("repoPath", ""));
     }},
    {"execute_git_diff", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return git::execute_git_diff(text_argument(call.arguments, "repoPath"), flag_argument(call.arguments, "staged"),
                                    read_text_items(call.arguments, "paths"));
     }},
    {"execute_git_commit", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return git::execute_git_commit({.repo_path = text_argument(call.arguments, "repoPath"),
                                       .message = text_argument(call.arguments, "message"),
                                       .paths = read_text_items(call.arguments, "paths"),
                                       .all = flag_argument(call.arguments, "all")});
     }},
    {"execute_git_init", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return git::execute_git_init(text_argument(call.arguments, "repoPath"),
                                    optional_text_argument(call.arguments, "initialBranch"));
     }},
    // A destructive Git action runs only from the facts the owner reviewed.
    {"execute_git_rewrite", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       const auto* reviewed = call.preflight ? std::get_if<broker::GitPreflightFacts>(call.preflight) : nullptr;
       if (!reviewed)
         return fail(tool_error_new("material_preflight_unavailable",
                                    "a destructive Git action executes only from its reviewed preflight"));
       return git::execute_git_rewrite(*reviewed);
     }},
    // A routine push runs only from the facts captured and bound at admission.
    {"execute_git_push", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.captured)
         return fail(tool_error_new("internal_error", "git.push reached its executor without its routine push facts"));
       auto facts = git::read_routine_push_facts(*call.captured);
       if (!facts) return fail(facts.error());
       return git::execute_git_push(std::move(*facts));
     }},
    // A public page read as text, only from the endpoint bound at admission.
    {"execute_web_fetch", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.captured)
         return fail(tool_error_new("internal_error", "web.fetch reached its executor without its bound endpoint"));
       auto endpoint = web::read_fetch_endpoint(*call.captured);
       if (!endpoint) return fail(endpoint.error());
       const std::optional<std::string> tenant = call.call ? std::optional(call.call->tenant_id) : std::nullopt;
       return as_json(web::execute_web_fetch(*endpoint, tenant));
     }},
    // A command run as the user, its process tree contained.
    {"execute_shell_run", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return shell::execute_shell_run({.timeout_ms = count_argument(call.arguments, "timeoutMs"),
                                        .command = text_argument(call.arguments, "command"),
                                        .args = read_text_items(call.arguments, "args"),
                                        .cwd = optional_text_argument(call.arguments, "cwd"),
                                        .stdin_text = optional_text_argument(call.arguments, "stdin"),
                                        .login_shell = flag_argument(call.arguments, "loginShell")});
     }},
    // The launcher's tools, each after the host pin; a launch runs only the application pinned at
    // admission.
    {"execute_apps_list", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return launcher::execute_apps_list();
     }},
    {"execute_apps_launch", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       if (!call.captured)
         return fail(tool_error_new("internal_error", "apps.launch reached its executor without its launch identity"));
       return launcher::execute_apps_launch(*call.captured);
     }},
    {"execute_browser_open", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return launcher::execute_browser_open(text_argument(call.arguments, "url"));
     }},
    // The managed browser's tools, each after the host pin.
    {"execute_browser_navigate", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return browser::execute_browser_navigate(text_argument(call.arguments, "url"));
     }},
    {"execute_browser_snapshot", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return browser::execute_browser_snapshot();
     }},
    {"execute_browser_click", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return browser::execute_browser_click(element_ref_argument(call.arguments));
     }},
    {"execute_browser_fill", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return browser::execute_browser_fill(element_ref_argument(call.arguments), text_argument(call.arguments, "text"));
     }},
    // A submit or a sensitive fill runs only from the element facts the owner approved.
    {"execute_browser_commitment", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       const auto* approved = call.preflight ? std::get_if<broker::BrowserActionCommitment>(call.preflight) : nullptr;
       if (!approved)
         return fail(tool_error_new("material_preflight_unavailable",
                                    "an approved browser action executes only from its reviewed preflight"));
       return browser::execute_browser_commitment(*approved, optional_text_argument(call.arguments, "text"));
     }},
    {"execute_browser_extract", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return browser::execute_browser_extract();
     }},
    {"execute_browser_close_page", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return browser::execute_browser_close_page();
     }},
    // The document index's tools, each after the host pin.
    {"run_archivon_search", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return archivon::execute_archivon_search(text_argument(call.arguments, "query"),
                                                count_argument(call.arguments, "limit"));
     }},
    {"run_archivon_index", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       archivon::IndexOptions options{.max_files = count_argument(call.arguments, "maxFiles"),
                                      .max_depth = count_argument(call.arguments, "maxDepth"),
                                      .skip_dir_names = std::nullopt};
       if (const auto names = call.arguments.find("skipDirNames"); names != call.arguments.end() && names->is_array())
         options.skip_dir_names = read_text_items(call.arguments, "skipDirNames");
       return archivon::execute_archivon_index(text_argument(call.arguments, "root"), options);
     }},
    {"run_archivon_embed", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return archivon::execute_archivon_embed(text_argument(call.arguments, "root"),
                                               count_argument(call.arguments, "limit"));
     }},
    // The pointer tools, each after the host pin.
    {"execute_cursor_position", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_cursor_position();
     }},
    {"execute_cursor_move", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_cursor_move(number_argument(call.arguments, "x"),
                                                   number_argument(call.arguments, "y"));
     }},
    {"execute_cursor_move_relative", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_cursor_move_relative(number_argument(call.arguments, "dx"),
                                                            number_argument(call.arguments, "dy"));
     }},
    {"execute_cursor_click", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_cursor_click(text_argument(call.arguments, "button"));
     }},
    {"execute_cursor_scroll", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_cursor_scroll(scroll_argument(call.arguments, "horizontal"),
                                                     scroll_argument(call.arguments, "vertical"));
     }},
    {"execute_cursor_drag", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_cursor_drag(number_argument(call.arguments, "toX"),
                                                   number_argument(call.arguments, "toY"),
                                                   text_argument(call.arguments, "button"));
     }},
    // The screen capture, after the host pin; an empty path when none was given.
    {"execute_screen_capture", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_screen_capture(text_argument(call.arguments, "path"));
     }},
    // The keyboard tools, each after the host pin.
    {"execute_keyboard_type", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return desktop_control::execute_keyboard_type(text_argument(call.arguments, "text"));
     }},
    {"execute_keyboard_press", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       std::optional<desktop_control::KeyModifiers> modifiers;
       if (const auto given = call.arguments.find("modifiers"); given != call.arguments.end() && given->is_object())
         modifiers = desktop_control::KeyModifiers{.command = flag_argument(*given, "command"),
                                                   .shift = flag_argument(*given, "shift"),
                                                   .option = flag_argument(*given, "option"),
                                                   .control = flag_argument(*given, "control")};
       return desktop_control::execute_keyboard_press(text_argument(call.arguments, "key"), modifiers);
     }},
    // The three image tools, after the host pin; routing passes the operation beside the arguments.
    {"execute_image_generate", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return images::execute_image_generate(text_argument(call.arguments, "operation"),
                                             call.arguments.value("arguments", Json::object()));
     }},
    // The personal memory's tools, each after the host pin.
    {"read_memory_document", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return memory::read_memory_document(text_argument(call.arguments, "name"),
                                           count_argument(call.arguments, "maxChars"));
     }},
    {"append_memory_note", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return memory::append_memory_note(text_argument(call.arguments, "text"),
                                         optional_text_argument(call.arguments, "name"));
     }},
    // The assistant's saved skills, each after the host pin.
    {"save_skill_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::save_skill_tool(text_argument(call.arguments, "name"), text_argument(call.arguments, "content"),
                                      optional_text_argument(call.arguments, "description"));
     }},
    {"remove_self_healing_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::remove_self_healing_tool(text_argument(call.arguments, "name"));
     }},
    {"execute_skills_list", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::execute_skills_list();
     }},
    {"execute_agents_list", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::execute_agents_list();
     }},
    {"save_sub_agent_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::save_sub_agent_tool(text_argument(call.arguments, "name"),
                                          text_argument(call.arguments, "content"),
                                          read_text_items(call.arguments, "allowedTools"),
                                          optional_text_argument(call.arguments, "purposeTag"));
     }},
    {"execute_tools_authored_list", [](const toolkit::HostPin& pin, const ExecutorCall&) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::execute_tools_authored_list();
     }},
    {"save_authored_tool_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::save_authored_tool_tool(text_argument(call.arguments, "name"),
                                              text_argument(call.arguments, "content"),
                                              text_argument(call.arguments, "extension"),
                                              text_argument(call.arguments, "description"));
     }},
    {"execute_tools_authored_review", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::execute_tools_authored_review(text_argument(call.arguments, "name"));
     }},
    {"run_authored_tool_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return skills::run_authored_tool_tool(text_argument(call.arguments, "name"),
                                             read_text_items(call.arguments, "args"));
     }},
    // The job tools, each after the host pin; jobs.cancel settles the job inline.
    {"jobs_status_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return jobs::jobs_status_tool(optional_text_argument(call.arguments, "jobId"),
                                     count_argument(call.arguments, "limit").value_or(20));
     }},
    {"jobs_cancel_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return jobs::jobs_cancel_tool(text_argument(call.arguments, "jobId"));
     }},
    // jobs.create only creates the job; without the owner's authority from the arguments alone.
    {"execute_jobs_create", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return jobs::execute_jobs_create(jobs_create_args(call.arguments));
     }},
    {"jobs_create_authorized_tool", [](const toolkit::HostPin& pin, const ExecutorCall& call) -> Result<Json> {
       if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
       return run_authorized_jobs_create(call);
     }},
});
// clang-format on

}  // namespace

std::span<const std::string_view> unbuilt_executors() { return kUnbuiltExecutors; }

std::span<const ExecutorRow> broker_executors() { return kBrokerExecutors; }

ExecutorLookup join_executors(std::initializer_list<std::span<const ExecutorRow>> areas) {
  auto table = std::make_shared<std::map<std::string_view, Executor, std::less<>>>();
  for (const auto rows : areas) {
    for (const auto& row : rows) {
      if (!table->emplace(row.name, row.run).second) {
        diagnostic_line("broker", "the executor " + std::string(row.name) + " is registered twice");
        std::abort();
      }
    }
  }
  return [table](std::string_view name) -> const Executor* {
    const auto it = table->find(name);
    return it == table->end() ? nullptr : &it->second;
  };
}

ExecutorLookup built_in_executors() {
  static const ExecutorLookup lookup = join_executors({broker_executors()});
  return lookup;
}

}  // namespace zorvik::broker
