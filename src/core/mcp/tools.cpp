/*
 * Implements the five "mcp." tools and offers them to the toolkit as one table. For each tool the
 * table names a run function and, where it takes arguments, a reader that turns the JSON into a
 * typed struct. The run functions check the host pin first, then fetch that struct and pass it to
 * an execute function or, for "mcp.call", to the call code. Two tools do work earlier: "mcp.add"
 * is admitted or refused by name, and "mcp.call" has its facts captured for review and compared
 * again at run time.
 */
#include "core/mcp/tools.h"

#include <any>
#include <array>
#include <utility>

#include "base/canonical_json.h"
#include "base/unicode.h"
#include "core/foundation/authority_scope.h"
#include "core/foundation/outbound_lease.h"
#include "core/mcp/loopback.h"
#include "core/mcp/registration.h"
#include "core/mcp/tool_call.h"
#include "core/mcp/transport.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"
#include "core/web/outbound_url.h"

namespace zorvik::mcp {

namespace {

using toolkit::ToolCall;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A call without an authority has no tenant, and the screening and its audit then receive none.
std::optional<std::string> tenant_of(const ToolCall& call) {
  return call.authority ? std::optional(call.authority->tenant_id) : std::nullopt;
}

}  // namespace

Result<McpToolListing> mcp_list_tools_call(std::string server_name) {
  // The lease is taken before the registry is read and spans all pages of the listing; it is
  // checked after the last page and again after parsing, so a listing whose lease fails either
  // check is not returned.
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  auto registry = ZORVIK_TRY(read_mcp_registry());
  auto server = ZORVIK_TRY(find_mcp_server(registry.servers, server_name));
  auto tools = ZORVIK_TRY(list_mcp_tools_paged(server, lease));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  McpToolListing out{std::move(server_name), {}};
  // The cursor keeps a reference to the array, so `tools` has to outlive it and stay unchanged
  // during the loop.
  McpToolCursor cursor(tools);
  while (auto tool = parse_mcp_tool_descriptor(cursor)) out.tools.push_back(std::move(*tool));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  return out;
}

Result<Json> execute_mcp_servers() {
  auto listing = ZORVIK_TRY(list_mcp_servers());
  Json servers = Json::array();
  for (const McpServer& server : listing.servers) {
    // Of the credential, only its presence is listed. The reference is left out, since a
    // "literal:" one holds the secret itself.
    servers.push_back(Json{{"description", text_or_null(server.description)},
                           {"hasAuth", server.auth.has_value()},
                           {"name", server.name},
                           {"transport", server.transport},
                           {"url", server.url}});
  }
  return Json{{"configPath", std::move(listing.config_path)}, {"servers", std::move(servers)}};
}

Result<Json> execute_mcp_tools(const std::string& server, const std::optional<std::string>& tenant) {
  auto listing = ZORVIK_TRY(mcp_list_tools_call(server));
  // The names and descriptions are the server's own words on their way to the model: bounded,
  // then screened together; a blocked verdict drops every description.
  std::string texts;
  // The loop works on the listing itself, not on copies: the shortened description is both what
  // gets screened and what is returned, so the model sees no description text that the scanner did
  // not.
  for (McpToolDescriptor& tool : listing.tools) {
    texts += tool.name;
    texts += '\n';
    if (!tool.description) continue;
    if (tool.description->size() > kMaxToolDescriptionBytes)
      tool.description = std::string(unicode::cut_at_byte_limit(*tool.description, kMaxToolDescriptionBytes));
    texts += *tool.description;
    texts += '\n';
  }
  // One verdict covers all tools, so a single bad description costs every tool its description;
  // the names stay.
  const bool blocked = screen_mcp_text(texts, tenant).recommendation == foundation::ScanRecommendation::block;
  Json tools = Json::array();
  for (const McpToolDescriptor& tool : listing.tools) {
    tools.push_back(
        Json{{"description", blocked ? Json(nullptr) : text_or_null(tool.description)}, {"name", tool.name}});
  }
  return Json{{"server", std::move(listing.server)}, {"tools", std::move(tools)}};
}

Result<Json> execute_mcp_add(const std::string& name, const std::string& url,
                             const std::optional<std::string>& description,
                             const std::optional<std::string>& bearer_token) {
  // The URL is checked before registration is tried, and the checker's message is passed on under
  // the config_failed error.
  if (auto checked = web::validate_outbound_url(url); !checked)
    return fail(tool_error_config_failed(checked.error().message));
  auto entry = ZORVIK_TRY(mcp_register_server(
      McpRegistrationRequest{.name = name, .url = url, .description = description, .bearer_token = bearer_token}));
  // The answer is built from the entry that registration returned, not from the arguments, and
  // shows whether a credential is set without repeating the token.
  return Json{{"added", true},
              {"description", text_or_null(entry.description)},
              {"hasAuth", entry.auth.has_value()},
              {"name", entry.name},
              {"url", entry.url}};
}

Result<Json> execute_mcp_remove(const std::string& name) {
  // False is an ordinary answer here, not an error; only a failed removal attempt ends the call
  // with one.
  const bool removed = ZORVIK_TRY(remove_mcp_server(name));
  return Json{{"name", name}, {"removed", removed}};
}

// Facts that cannot be read back give no text at all, never a half-filled sentence.
std::optional<std::string> mcp_call_reviewed_text(const Json& facts) {
  auto read = mcp_call_preflight_from_json(facts);
  if (!read) return std::nullopt;
  // Two wordings are enough because prepare_mcp_call yields facts for just two transports, "http"
  // and "loopback_http"; a third transport would need its own wording here.
  std::string line = "Sends the call to " + read->canonicalUrl + " (" +
                     (read->transport == kTransportLoopbackHttp ? "a signed loopback server on this computer"
                                                                : "a public HTTPS server") +
                     "), ";
  line += read->hasAuth ? "with the server's stored credential." : "without a credential.";
  return line;
}

namespace {

// These structs travel from reader to run function inside a std::any, so a tool's reader and its
// arguments_of call must name the same type.
struct ServerArgs {
  std::string server;
};
struct AddArgs {
  std::string name;
  std::string url;
  std::optional<std::string> description;
  std::optional<std::string> bearer_token;
};
struct NameArgs {
  std::string name;
};
struct CallArgs {
  std::string server;
  std::string tool;
  Json arguments;
};

// The pin is dereferenced without a test, so the caller must have set it.
Result<void> pinned(const ToolCall& call) { return toolkit::verify_read_only_host_pin(*call.pin); }

Result<std::any> read_server_args(const Json& args) {
  auto server = ZORVIK_TRY(toolkit::read_text_argument(args, "server"));
  return ServerArgs{std::move(server)};
}

Result<std::any> read_add(const Json& args) {
  auto name = ZORVIK_TRY(toolkit::read_text_argument(args, "name"));
  auto url = ZORVIK_TRY(toolkit::read_text_argument(args, "url"));
  return AddArgs{std::move(name), std::move(url), toolkit::read_optional_text_argument(args, "description"),
                 toolkit::read_optional_text_argument(args, "bearerToken")};
}

Result<std::any> read_name(const Json& args) {
  auto name = ZORVIK_TRY(toolkit::read_text_argument(args, "name"));
  return NameArgs{std::move(name)};
}

// An absent or null "arguments" is the empty object.
Json call_arguments(const Json& args) {
  // Treating both cases alike also keeps the digest stable: a call with "arguments" null and one
  // with {} get the same argumentsSha256.
  const Json* arguments = toolkit::argument_member(args, "arguments");
  return arguments && !arguments->is_null() ? *arguments : Json::object();
}

// Used both by capture_call and as the tool's reader, so the reviewed digest and the one taken at
// run time come from arguments read the same way.
Result<std::any> read_call(const Json& args) {
  auto server = ZORVIK_TRY(toolkit::read_text_argument(args, "server"));
  auto tool = ZORVIK_TRY(toolkit::read_text_argument(args, "tool"));
  return CallArgs{std::move(server), std::move(tool), call_arguments(args)};
}

Result<Json> run_servers(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  return execute_mcp_servers();
}

Result<Json> run_tools(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<ServerArgs>(call));
  return execute_mcp_tools(args->server, tenant_of(call));
}

Result<Json> run_add(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<AddArgs>(call));
  return execute_mcp_add(args->name, args->url, args->description, args->bearer_token);
}

Result<Json> run_remove(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<NameArgs>(call));
  return execute_mcp_remove(args->name);
}

// A registration never replaces an entry: a registered name is refused before anything is
// reserved, whatever the URL or token.
Result<toolkit::AdmissionBinding> admit_add(const toolkit::PreflightCall& call) {
  if (!call.args || !call.privacy_key)
    return fail(toolkit::missing_before_run(call.tool_name, "its call's arguments and digest key"));
  // Admission reads name and url leniently, with empty text for a missing one; read_add is where
  // they are required.
  const std::string name = toolkit::read_optional_text_argument(*call.args, "name").value_or(std::string());
  auto listing = ZORVIK_TRY(list_mcp_servers());
  for (const McpServer& server : listing.servers) {
    if (server.name == name) {
      return fail(
          tool_error_new("credential_replacement_requires_step_up",
                         "replacing an existing MCP endpoint or bearer credential requires exact-action review"));
    }
  }
  // The parts are written as separate array elements so that their borders count: "ab" with "c"
  // and "a" with "bc" give different bytes. The leading tool name keeps the digest apart from that
  // of another tool with the same texts.
  CanonicalJsonWriter w;
  w.begin_array().text("mcp.add").text(name).text(toolkit::read_optional_text_argument(*call.args, "url").value_or(""));
  w.end_array();
  auto bytes = ZORVIK_TRY(std::move(w).finish());
  // The digest is keyed, so the binding carries neither the name nor the URL in readable form.
  return toolkit::AdmissionBinding{foundation::keyed_digest_hex(*call.privacy_key, bytes), std::any(), nullptr};
}

Result<toolkit::CapturedFacts> capture_call(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  if (!call.args) return fail(toolkit::missing_before_run(call.tool_name, "its arguments"));
  auto args = ZORVIK_TRY(read_call(*call.args));
  // This reference points into `args`, which must stay alive until the facts are prepared.
  const auto& read = std::any_cast<const CallArgs&>(args);
  auto facts = ZORVIK_TRY(prepare_mcp_call(read.server, read.tool, read.arguments));
  // The ordered JSON is written out and parsed again to get the plain Json type that CapturedFacts
  // holds. This comes before the typed facts are moved out on the next line; run_call later asks
  // for that typed form.
  Json json = Json::parse(json_text(mcp_call_preflight_json(facts)));
  return toolkit::CapturedFacts{std::move(json), std::move(facts)};
}

// Runs only from the reviewed facts, and only while a fresh preparation gives the same ones.
// Every refusal up to the request's sending starts nothing (the request itself says so of its own).
Result<Json> run_call(const ToolCall& call) {
  ZORVIK_TRY(toolkit::before_anything_started(pinned(call)));
  // No reviewed facts means no run: a null pointer ends the call before any argument is read.
  const auto* reviewed = call.facts_as<McpCallPreflight>();
  if (!reviewed)
    return fail(toolkit::nothing_started(
        tool_error_new("material_preflight_unavailable", "mcp.call executes only from its reviewed preflight")));
  auto args = ZORVIK_TRY(toolkit::before_anything_started(toolkit::arguments_of<CallArgs>(call)));
  auto fresh =
      ZORVIK_TRY(toolkit::before_anything_started(prepare_mcp_call(args->server, args->tool, args->arguments)));
  // Every field takes part in this comparison. If the owner edits the entry's URL, or points its
  // credential from "env:A" to "env:B" after the review, the facts differ and the call stops with
  // nothing sent.
  if (fresh != *reviewed) {
    return fail(toolkit::nothing_started(
        tool_error_new("target_changed", "the MCP server or call changed after review; the approval was not used")));
  }
  // From here on errors pass through unwrapped, because mcp_tools_call marks for itself the ones
  // that came before anything was sent.
  auto result = ZORVIK_TRY(mcp_tools_call(args->server, args->tool, args->arguments, tenant_of(call)));
  return mcp_call_result_value(std::move(result), tenant_of(call));
}

// Designated initializers must follow the order in which ToolSpec declares its members, so a new
// hook has to go in its place. "mcp.servers" has no reader because its run function takes no
// arguments.
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "mcp.servers", .run = run_servers},
    {.name = "mcp.tools", .read = read_server_args, .run = run_tools},
    {.name = "mcp.add", .read = read_add, .run = run_add, .admit = admit_add},
    {.name = "mcp.remove", .read = read_name, .run = run_remove},
    {.name = "mcp.call",
     .read = read_call,
     .run = run_call,
     .capture_material = capture_call,
     .reviewed_facts_text = mcp_call_reviewed_text},
});

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it for as long as
// the program runs.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::mcp
