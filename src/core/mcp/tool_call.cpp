/*
 * Carries one tool call to a registered MCP server, from the facts reviewed before approval to the
 * value handed to the model. prepare_mcp_call turns a registry entry and the call's arguments into
 * comparable facts. mcp_tools_call sends the request through one session under one outbound lease,
 * and read_mcp_tool_call_reply sorts the reply into a result or an error. mcp_call_result_value
 * then screens the content and trims it to the budget. Nothing is kept here between calls: lease
 * and session are local, and the tenant is passed in.
 */
#include "core/mcp/tool_call.h"

#include <limits>
#include <utility>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/safety_report.h"
#include "core/mcp/loopback.h"
#include "core/mcp/registry.h"
#include "core/mcp/transport.h"
#include "core/toolkit/nothing_started.h"
#include "core/web/outbound_url.h"

namespace zorvik::mcp {

namespace {

Result<McpServer> registered_entry(std::string_view name) {
  auto registry = ZORVIK_TRY(read_mcp_registry());
  return find_mcp_server(registry.servers, name);
}

Json truncation_marker() { return Json{{"text", kMcpTruncatedText}, {"type", "text"}}; }

// The sign is dropped, so -32602 gives "rpc_32602". An error that is no object, or whose code is
// missing or not an integer, keeps the starting 1 and gives "rpc_1".
std::string rpc_error_code(const Json& error) {
  std::uint64_t magnitude = 1;
  if (error.is_object()) {
    const auto code = error.find("code");
    if (code != error.end()) {
      // Unsigned comes first because is_number_integer is true for unsigned numbers as well; a
      // value above the signed 64-bit maximum is ignored here instead of wrapping in the signed
      // branch.
      if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) magnitude = value;
      } else if (code->is_number_integer()) {
        const auto value = code->get<std::int64_t>();
        // The magnitude in unsigned arithmetic: the lowest value has no positive counterpart.
        magnitude =
            value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
      }
    }
  }
  return "rpc_" + std::to_string(magnitude);
}

}  // namespace

std::string mcp_credential_reference(const McpAuth& auth) {
  const std::string_view ref = auth.value_ref;
  // Only the scheme leaves this function for a literal: "literal:abc" gives "literal:", while
  // "env:NAME" comes back whole.
  if (ref.starts_with("literal:")) return "literal:";
  return std::string(ref);
}

OrderedJson mcp_call_preflight_json(const McpCallPreflight& facts) {
  OrderedJson out = OrderedJson::object();
  out["server"] = facts.server;
  out["transport"] = facts.transport;
  out["canonicalUrl"] = facts.canonicalUrl;
  out["hasAuth"] = facts.hasAuth;
  // An unset optional leaves its key out instead of writing null.
  if (facts.credentialRef) out["credentialRef"] = *facts.credentialRef;
  if (facts.loopbackConfigSha256) out["loopbackConfigSha256"] = *facts.loopbackConfigSha256;
  out["tool"] = facts.tool;
  out["argumentsSha256"] = facts.argumentsSha256;
  return out;
}

// Must read the same keys mcp_call_preflight_json writes; a field added to one belongs in the
// other, or the facts no longer survive the round trip. The first required field that fails to
// read ends the whole reading.
Result<McpCallPreflight> mcp_call_preflight_from_json(const Json& facts) {
  McpCallPreflight out;
  out.server = ZORVIK_TRY(json_field::string(facts, "server"));
  out.transport = ZORVIK_TRY(json_field::string(facts, "transport"));
  out.canonicalUrl = ZORVIK_TRY(json_field::string(facts, "canonicalUrl"));
  out.hasAuth = ZORVIK_TRY(json_field::boolean(facts, "hasAuth"));
  out.credentialRef = ZORVIK_TRY(json_field::optional_string(facts, "credentialRef"));
  out.loopbackConfigSha256 = ZORVIK_TRY(json_field::optional_string(facts, "loopbackConfigSha256"));
  out.tool = ZORVIK_TRY(json_field::string(facts, "tool"));
  out.argumentsSha256 = ZORVIK_TRY(json_field::string(facts, "argumentsSha256"));
  return out;
}

Result<McpCallPreflight> prepare_mcp_call(std::string_view server_name, std::string_view tool, const Json& arguments) {
  auto server = ZORVIK_TRY(registered_entry(server_name));
  McpCallPreflight facts;
  if (server.transport == kTransportHttp) {
    // Success of the loopback check is the refusal here: a local address under the "http"
    // transport is turned away first, so the owner gets the advice to register it differently and
    // not the outbound check's own error.
    if (validate_loopback_mcp_url(server.url)) {
      return fail(tool_error_config_failed("MCP server " + server.name +
                                           " points at a local address over plain http; register it as a "
                                           "loopback_http server from Quillmere settings"));
    }
    auto url = ZORVIK_TRY(web::validate_outbound_url(server.url));
    facts.canonicalUrl = std::move(url.canonical_url);
  } else if (server.transport == kTransportLoopbackHttp) {
    // A loopback entry has to pass the check of its registration before its URL becomes a fact;
    // the URL is then used exactly as registered.
    ZORVIK_TRY(verify_loopback_mcp_registration(server));
    facts.canonicalUrl = server.url;
  } else {
    return fail(
        tool_error_with_message(mcp_code::transport_failed, "transport " + server.transport + " is not supported"));
  }
  // The canonical writer's bytes: key order and spacing never change the digest.
  auto bytes = canonical_json(arguments);
  if (!bytes)
    return fail(tool_error_with_message(mcp_code::transport_failed, "encode arguments: " + bytes.error().message));
  facts.server = server.name;
  facts.transport = server.transport;
  facts.tool = std::string(tool);
  facts.argumentsSha256 = sha256_hex_text(*bytes);
  if (server.loopback) facts.loopbackConfigSha256 = server.loopback->configSha256;
  facts.hasAuth = server.auth.has_value();
  // The reference is a fact of its own because hasAuth alone would stay true when an entry moves
  // from "env:A" to "env:B"; with it, the two preflights differ.
  if (server.auth) facts.credentialRef = mcp_credential_reference(*server.auth);
  return facts;
}

Result<McpToolCallResult> read_mcp_tool_call_reply(std::string server, std::string tool, const Json& reply) {
  if (reply.is_object()) {
    // The presence of "error" decides, before "result" is looked at, so a reply holding both is an
    // error.
    if (const auto error = reply.find("error"); error != reply.end()) {
      const auto message = error->is_object() ? error->find("message") : error->end();
      std::string text = error->is_object() && message != error->end() && message->is_string()
                             ? message->get<std::string>()
                             : std::string("unknown rpc error");
      if (text.size() > kMaxRpcErrorMessageBytes)
        text = std::string(unicode::cut_at_byte_limit(text, kMaxRpcErrorMessageBytes));
      return fail(tool_error_with_message(rpc_error_code(*error), std::move(text)));
    }
  }
  McpToolCallResult out;
  out.server = std::move(server);
  out.tool = std::move(tool);
  // A missing or non-object "result" is not an error: the defaults stay, with isError false and
  // content an empty array.
  const Json* result = nullptr;
  if (reply.is_object())
    if (const auto it = reply.find("result"); it != reply.end()) result = &*it;
  if (result && result->is_object()) {
    if (const auto flag = result->find("isError"); flag != result->end() && flag->is_boolean()) out.isError = *flag;
    if (const auto content = result->find("content"); content != result->end()) out.content = *content;
  }
  // Only a non-negative integer id is taken; a text, negative or missing id leaves requestId at 0.
  if (reply.is_object())
    if (const auto id = reply.find("id");
        id != reply.end() && id->is_number_integer() && (id->is_number_unsigned() || id->get<std::int64_t>() >= 0))
      out.requestId = id->get<std::uint64_t>();
  return out;
}

Result<McpToolCallResult> mcp_tools_call(std::string server_name, std::string tool, const Json& arguments,
                                         const std::optional<std::string>& tenant) {
  // Failures up to the opened session are wrapped as having started nothing. The lease comes
  // first, so without one neither the registry nor the network is touched.
  auto lease = ZORVIK_TRY(toolkit::before_anything_started(foundation::take_outbound_lease()));
  auto server = ZORVIK_TRY(toolkit::before_anything_started(registered_entry(server_name)));
  Json params = Json::object();
  params["arguments"] = arguments;
  params["name"] = tool;
  // The session's handshake runs no tool: a session that never opened sent no call.
  auto session = ZORVIK_TRY(toolkit::before_anything_started(McpSession::open(server, lease)));
  // This step is left unwrapped on purpose: once the request goes out, a failure no longer proves
  // that the tool did not run.
  auto reply = ZORVIK_TRY(session.request("tools/call", params));
  session.close();
  // The lease is checked again once the reply is in, and once more after it is read; a failed
  // check returns its error and drops the reply.
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  auto result = read_mcp_tool_call_reply(std::move(server_name), std::move(tool), reply);
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // A server's error message reaches the model as its words too.
  if (!result &&
      screen_mcp_text(result.error().message, tenant).recommendation == foundation::ScanRecommendation::block)
    result.error().message = std::string(kMcpWithheldText);
  return result;
}

// The size counted is that of the serialized JSON, not of the texts alone. Elements go from the
// end: with three of about 10,000 bytes each, the last is dropped, the remaining 20,000 or so fit
// within 24,576, and the marker follows them. A single oversized element leaves just the marker.
Json apply_mcp_content_budget(Json content) {
  if (json_text(content).size() <= kMcpContentBudget) return content;
  // Content that is not an array has no elements to drop, so the marker replaces it whole.
  if (!content.is_array()) return Json::array({truncation_marker()});
  while (!content.empty() && json_text(content).size() > kMcpContentBudget) content.erase(content.size() - 1);
  content.push_back(truncation_marker());
  return content;
}

std::string mcp_content_texts(const Json& content) {
  std::string out;
  auto add = [&](const Json& holder) {
    if (!holder.is_object()) return;
    const auto text = holder.find("text");
    if (text == holder.end() || !text->is_string()) return;
    // The break goes in only once some text is there, so the result never starts with an added
    // one.
    if (!out.empty()) out += '\n';
    out += text->get_ref<const std::string&>();
  };
  if (!content.is_array()) {
    // A bare string counts as text too; any other shape that is not an array gives an empty text.
    if (content.is_string()) out = content.get<std::string>();
    return out;
  }
  for (const Json& item : content) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string()) continue;
    if (*type == "text") add(item);
    if (*type == "resource")
      if (const auto resource = item.find("resource"); resource != item.end()) add(*resource);
  }
  return out;
}

foundation::ScanReport screen_mcp_text(std::string_view text, const std::optional<std::string>& tenant) {
  foundation::ScanReport report = foundation::scan_prompt_injection(text, "mcp_tool");
  if (report.flagged) foundation::audit_safety_scan(tenant, report, "mcp_tool", "mcp_tool");
  return report;
}

Json mcp_call_result_value(McpToolCallResult result, const std::optional<std::string>& tenant) {
  // Screening runs on the full content, before the budget: a blocked text withholds the answer
  // even if it sits in an element that trimming would have dropped. It must also come before the
  // content is moved from below.
  const foundation::ScanReport report = screen_mcp_text(mcp_content_texts(result.content), tenant);
  Json content = report.recommendation == foundation::ScanRecommendation::block
                     ? Json::array({Json{{"text", kMcpWithheldText}, {"type", "text"}}})
                     : apply_mcp_content_budget(std::move(result.content));
  Json out = Json::object();
  out["content"] = std::move(content);
  out["isError"] = result.isError;
  out["requestId"] = result.requestId;
  out["server"] = std::move(result.server);
  out["tool"] = std::move(result.tool);
  foundation::write_safety_field(out, report);
  return out;
}

}  // namespace zorvik::mcp
