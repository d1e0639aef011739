/*
 * Keeps the list of MCP servers on disk: it finds or seeds the file, reads its JSON into entries
 * and writes them back. Reading is strict, so one bad entry fails the whole list and no caller
 * continues with part of it. Writing rebuilds the entire text from the entries, so keys the
 * entries do not model are not carried over. Loading and writing take no lock themselves; a read,
 * change and write belong together inside with_mcp_registry_locked. Separately, a cursor walks a
 * server's tool list leniently, skipping the elements it cannot use.
 */
#include "core/mcp/registry.h"

#include <mutex>
#include <system_error>

#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"
#include "platform/whole_files.h"

namespace zorvik::mcp {

namespace fs = std::filesystem;

namespace {

// A registry is a short list written by hand or by this program; anything larger is no registry.
constexpr std::uint64_t kMaxRegistryBytes = 8u << 20;

// The example the seeded file shows. Its address is a placeholder: no maker host is built in.
constexpr std::string_view kTemplateHelp =
    "Add MCP servers here. Example entry:\n"
    "{\n"
    "  \"name\": \"zorvik\",\n"
    "  \"transport\": \"http\",\n"
    "  \"url\": \"https://mcp.example.com/v1\",\n"
    "  \"auth\": { \"kind\": \"bearer\", \"value_ref\": \"keychain:zorvik/api-key\" }\n"
    "}";

constexpr std::string_view kWrittenHelp =
    "Quillmere writes this file when you say 'connect <something>' in the chat. You can also edit it by hand. "
    "See https://modelcontextprotocol.io for the protocol.";

// Only the inner error's message is kept; the code becomes that of a configuration failure.
// `where` is empty for a fault of the whole document; with "servers[2]" and the message "x" the
// text is "parse mcp-servers.json: servers[2]: x".
Error parse_failure(std::string_view where, const Error& error) {
  std::string message = "parse mcp-servers.json: ";
  if (!where.empty()) {
    message += where;
    message += ": ";
  }
  message += error.message;
  return tool_error_config_failed(std::move(message));
}

// Absent and null both mean no headers, while an empty object gives an empty map; the writer keeps
// that difference. One value that is not a string fails the whole entry.
Result<std::optional<std::map<std::string, std::string>>> read_headers(const Json& entry) {
  const auto it = entry.find("headers");
  if (it == entry.end() || it->is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!it->is_object())
    return fail(tool_error_parse(std::string("invalid type for field `headers`: expected an object, found ") +
                                 std::string(json_kind_name(it->type()))));
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string())
      return fail(tool_error_parse("invalid type for header `" + name + "`: expected a string, found " +
                                   std::string(json_kind_name(value.type()))));
    headers.emplace(name, value.get<std::string>());
  }
  return std::optional(std::move(headers));
}

// Once `auth` is present, `kind` and `value_ref` are required. The reference stays plain text: no
// secret is looked up here, and an unfamiliar kind is not refused.
Result<std::optional<McpAuth>> read_auth(const Json& entry) {
  const auto it = entry.find("auth");
  if (it == entry.end() || it->is_null()) return std::optional<McpAuth>();
  if (!it->is_object())
    return fail(tool_error_parse(std::string("invalid type for field `auth`: expected an object, found ") +
                                 std::string(json_kind_name(it->type()))));
  McpAuth auth;
  auth.kind = ZORVIK_TRY(json_field::string(*it, "kind"));
  auth.value_ref = ZORVIK_TRY(json_field::string(*it, "value_ref"));
  auth.header_name = ZORVIK_TRY(json_field::optional_string(*it, "header_name"));
  return std::optional(std::move(auth));
}

// Only the shape of the binding is checked here. The digest and signature are carried as text, and
// verify_loopback_mcp_registration judges them before a request.
Result<std::optional<McpLoopbackBinding>> read_binding(const Json& entry) {
  const auto it = entry.find("loopback");
  if (it == entry.end() || it->is_null()) return std::optional<McpLoopbackBinding>();
  if (!it->is_object())
    return fail(tool_error_parse(std::string("invalid type for field `loopback`: expected an object, found ") +
                                 std::string(json_kind_name(it->type()))));
  McpLoopbackBinding binding;
  binding.registeredAtMs = ZORVIK_TRY(json_field::u64(*it, "registeredAtMs"));
  binding.ip = ZORVIK_TRY(json_field::string(*it, "ip"));
  const auto port = ZORVIK_TRY(json_field::u64(*it, "port"));
  // The range is tested before the cast, which would otherwise wrap: 65536 would become port 0.
  if (port > 65535) return fail(tool_error_parse("invalid value for field `port`: out of range for u16"));
  binding.port = static_cast<std::uint16_t>(port);
  binding.configSha256 = ZORVIK_TRY(json_field::string(*it, "configSha256"));
  binding.listenerExecutableSha256 = ZORVIK_TRY(json_field::optional_string(*it, "listenerExecutableSha256"));
  binding.signature = ZORVIK_TRY(json_field::string(*it, "signature"));
  return std::optional(std::move(binding));
}

// The first failing field ends the read, so the error names the earliest problem in this order,
// not in the file's order. Transport and URL are taken as any strings; their rules are applied
// elsewhere.
Result<McpServer> read_server(const Json& entry) {
  ZORVIK_TRY(json_field::is_object(entry, "McpServer"));
  McpServer server;
  server.name = ZORVIK_TRY(json_field::string(entry, "name"));
  server.transport = ZORVIK_TRY(json_field::string(entry, "transport"));
  server.url = ZORVIK_TRY(json_field::string(entry, "url"));
  server.auth = ZORVIK_TRY(read_auth(entry));
  server.description = ZORVIK_TRY(json_field::optional_string(entry, "description"));
  server.headers = ZORVIK_TRY(read_headers(entry));
  server.loopback = ZORVIK_TRY(read_binding(entry));
  return server;
}

// One server's object in either JSON type: `Json` keeps its keys in byte order (the file's form),
// `OrderedJson` in the order written here (what the commands answer). Absent optionals are null
// except the binding and the listener digest, which are left out.
template <class J>
J mcp_server_json_as(const McpServer& server) {
  // Both branches build a J so that the conditional has a single type.
  const auto or_null = [](const std::optional<std::string>& value) { return value ? J(*value) : J(nullptr); };
  J out = J::object();
  out["name"] = server.name;
  out["transport"] = server.transport;
  out["url"] = server.url;
  if (server.auth) {
    J auth = J::object();
    auth["kind"] = server.auth->kind;
    auth["value_ref"] = server.auth->value_ref;
    auth["header_name"] = or_null(server.auth->header_name);
    out["auth"] = std::move(auth);
  } else {
    out["auth"] = nullptr;
  }
  out["description"] = or_null(server.description);
  if (server.headers) {
    // Starting from an explicit object makes an empty map come out as {}; a default value would be
    // null and read back as no headers.
    J headers = J::object();
    for (const auto& [name, value] : *server.headers) headers[name] = value;
    out["headers"] = std::move(headers);
  } else {
    out["headers"] = nullptr;
  }
  if (server.loopback) {
    const McpLoopbackBinding& b = *server.loopback;
    J binding = J::object();
    binding["registeredAtMs"] = b.registeredAtMs;
    binding["ip"] = b.ip;
    binding["port"] = b.port;
    binding["configSha256"] = b.configSha256;
    if (b.listenerExecutableSha256) binding["listenerExecutableSha256"] = *b.listenerExecutableSha256;
    binding["signature"] = b.signature;
    out["loopback"] = std::move(binding);
  }
  return out;
}

Json server_file_json(const McpServer& server) { return mcp_server_json_as<Json>(server); }

}  // namespace

// Asking for the place has effects: the folder is created when needed, and a missing file is
// seeded with the help text and an empty server list.
Result<McpRegistryPlace> mcp_registry_place() {
  const auto folder = foundation::data_dir();
  if (!folder) return fail(tool_error_config_failed("neither HOME nor USERPROFILE set"));
  if (auto made = platform::create_private_directories(*folder); !made)
    return fail(tool_error_config_failed("mkdir state dir: " + made.error().message()));
  McpRegistryPlace place{*folder / kRegistryFileName};
  // The name itself is examined without following a link, so a link whose target is gone still
  // counts as present and is not seeded over.
  std::error_code error;
  (void)fs::symlink_status(place.path, error);
  if (!error) return place;
  // Made only where nothing has the name, so a file another writer just made is never replaced.
  Json seed = Json::object();
  seed["_help"] = kTemplateHelp;
  seed["servers"] = Json::array();
  // A failed creation is not an error here: `seeded` is then false and the path is returned all
  // the same, which leaves it to the later read to report what is wrong.
  place.seeded = foundation::create_once(place.path, json_text(seed, JsonStyle::pretty)).has_value();
  return place;
}

// Drops the `seeded` flag but keeps the effects of mcp_registry_place, so the file may be created
// by this call.
Result<fs::path> mcp_registry_path() {
  auto place = ZORVIK_TRY(mcp_registry_place());
  return std::move(place.path);
}

Result<std::vector<McpServer>> parse_mcp_registry(std::string_view text) {
  auto document = parse_json_strict(text);
  if (!document) return fail(parse_failure({}, document.error()));
  if (!document->is_object())
    return fail(parse_failure({}, tool_error_parse(std::string("expected an object, found ") +
                                                   std::string(json_kind_name(document->type())))));
  std::vector<McpServer> servers;
  const auto list = json_field::optional_array(*document, "servers");
  if (!list) return fail(parse_failure({}, list.error()));
  // A null pointer stands for a document without a list, which reads as no servers; a failed
  // lookup was already returned above.
  if (*list == nullptr) return servers;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    auto server = read_server((**list)[i]);
    // The index counts from 0, so "servers[1]" is the second entry. Entries read before the bad
    // one are discarded with the local list.
    if (!server) return fail(parse_failure("servers[" + std::to_string(i) + "]", server.error()));
    servers.push_back(std::move(*server));
  }
  return servers;
}

// A failed read is an error and not an empty list, so the caller chooses: registration refuses to
// go on, while removal treats it as nothing to remove.
Result<std::vector<McpServer>> load_mcp_registry(const fs::path& path) {
  auto text = platform::read_file_within(path, kMaxRegistryBytes);
  if (!text) return fail(tool_error_config_failed("read " + path.string() + ": " + text.error().message()));
  return parse_mcp_registry(*text);
}

std::string mcp_registry_text(const std::vector<McpServer>& servers) {
  Json document = Json::object();
  // Each write puts this text in place of whatever `_help` the file held, the seeded example
  // included.
  document["_help"] = kWrittenHelp;
  Json list = Json::array();
  for (const McpServer& server : servers) list.push_back(server_file_json(server));
  document["servers"] = std::move(list);
  return json_text(document, JsonStyle::pretty);
}

Result<void> write_mcp_registry(const fs::path& path, const std::vector<McpServer>& servers) {
  // Entries may hold literal secrets: the file is owner-only, and replaced whole so that a crash
  // leaves the old list or the new one, never a truncated file.
  if (auto written = foundation::replace(path, mcp_registry_text(servers)); !written)
    return fail(tool_error_config_failed("write " + path.string() + ": " + written.error().message));
  return {};
}

// One mutex serves the whole process and is released on success, error or exception. It is not
// recursive, so `change` must not call this function again, directly or through
// load_and_migrate_mcp_registry or read_mcp_registry, which take the same lock.
Result<void> with_mcp_registry_locked(const std::function<Result<void>()>& change) {
  static std::mutex registry_lock;
  std::lock_guard lock(registry_lock);
  return change();
}

OrderedJson mcp_server_to_json(const McpServer& server) { return mcp_server_json_as<OrderedJson>(server); }

std::string serialize_mcp_server(const McpServer& server) { return json_text(mcp_server_to_json(server)); }

std::string serialize_mcp_server_pretty(const McpServer& server) {
  return json_text(mcp_server_to_json(server), JsonStyle::pretty);
}

Error no_such_mcp_server_error(std::string_view name) {
  return tool_error_with_message(mcp_code::unknown_server,
                                 "no server named " + std::string(name) +
                                     " in mcp-servers.json \u2014 run --cli-mcp-list to see what's configured");
}

// The first match wins when a file holds a name twice. The entry is returned as a copy, so it does
// not depend on the list afterwards.
Result<McpServer> find_mcp_server(const std::vector<McpServer>& servers, std::string_view name) {
  for (const McpServer& server : servers)
    if (server.name == name) return server;
  return fail(no_such_mcp_server_error(name));
}

// Each call resumes where the last one stopped. For [5, {"name":"a"}, {"name":"b"}] the first call
// skips index 0 and gives "a", the second gives "b", and the third gives nullopt. Anything but an
// array gives nullopt at once.
std::optional<McpToolDescriptor> McpToolCursor::next() {
  if (!tools_.is_array()) return std::nullopt;
  while (at_ < tools_.size()) {
    // The position moves on before the element is examined, so each `continue` makes progress and
    // a skipped element is not visited again.
    const Json& element = tools_[at_++];
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    McpToolDescriptor tool;
    tool.name = name->get<std::string>();
    if (const auto d = element.find("description"); d != element.end() && d->is_string())
      tool.description = d->get<std::string>();
    // The schema is copied whatever its type, whereas a description that is not a string counts as
    // absent. Neither costs the tool its place in the list.
    if (const auto schema = element.find("inputSchema"); schema != element.end()) tool.input_schema = *schema;
    return tool;
  }
  return std::nullopt;
}

std::optional<McpToolDescriptor> parse_mcp_tool_descriptor(McpToolCursor& cursor) { return cursor.next(); }

OrderedJson mcp_tool_descriptor_to_json(const McpToolDescriptor& tool) {
  OrderedJson out = OrderedJson::object();
  out["name"] = tool.name;
  out["description"] = json_or_null(tool.description);
  // The server's key `inputSchema` is answered as `input_schema`, and a tool without a schema gets
  // null, so the key is present either way.
  out["input_schema"] = tool.input_schema ? OrderedJson(*tool.input_schema) : OrderedJson(nullptr);
  return out;
}

}  // namespace zorvik::mcp
