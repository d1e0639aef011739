/*
 * Turns adapter declarations and pairing states into JSON files and back, checks declarations
 * against the rules for ids, URLs, headers and paths, and fills their templates with run-time
 * values. Reading a declaration has two stages: the JSON readers settle kinds and defaults, then
 * validate_adapter_spec applies the limits, and load_adapter_spec runs both. One placeholder table
 * serves the check and the renderer, so a token accepted in a template is one the renderer can
 * recognise. Files sit in one folder as <id>.json and <id>.state.json, and the id is checked
 * before it becomes part of a path. Loading and saving take no lock themselves; callers hold
 * lock_adapter or lock_adapter_registry around a sequence that must not interleave.
 */
#include "core/channels/adapters.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <system_error>

#include "base/unicode.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/web/outbound_request.h"
#include "core/web/outbound_url.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::channels {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kBuiltinIds = {"telegram", "slack", "teams", "email-in"};
// check_placeholders and render both read this table. A token added here passes the check at once,
// but stays in the output as literal text until a render function's fill handles it.
constexpr std::array<std::string_view, 4> kPlaceholders = {"{credential}", "{conversation}", "{text}", "{cursor}"};
constexpr std::array<std::string_view, 3> kMethods = {"POST", "PUT", "GET"};

Error invalid_spec(std::string message) { return tool_error_with_message(kAdapterInvalidSpec, std::move(message)); }

// Shared by placeholder names, header names and reply paths, so widening it loosens three rules
// together. A hyphen is outside the set; the header check adds it separately.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The declaration's readers: a member of the wrong kind is a failure of the whole record.
Result<TemplateHeaders> read_headers(const Json& object, std::string_view key) {
  TemplateHeaders out;
  const Json* list = ZORVIK_TRY(json_field::optional_array(object, key));
  // An absent list is the same as an empty one.
  if (!list) return out;
  for (const Json& item : *list) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      return fail(tool_error_with_message("parse", "`" + std::string(key) + "` must hold [name, value] pairs of text"));
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return out;
}

Result<SendSpec> read_send(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "send"));
  SendSpec send;
  // one_of yields a position in kMethods, so the stored method is one of those constants and not
  // text from the file.
  send.method = kMethods[ZORVIK_TRY(json_field::one_of(value, "method", kMethods))];
  send.url = ZORVIK_TRY(json_field::string(value, "url"));
  send.headers = ZORVIK_TRY(read_headers(value, "headers"));
  send.body = ZORVIK_TRY(json_field::string(value, "body"));
  return send;
}

Result<ReceiveSpec> read_receive(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "receive"));
  ReceiveSpec receive;
  receive.url = ZORVIK_TRY(json_field::string(value, "url"));
  receive.headers = ZORVIK_TRY(read_headers(value, "headers"));
  // The one optional path: left out, it becomes empty, which lookup_reply_path answers with the
  // whole response.
  receive.messagesPath = ZORVIK_TRY(json_field::optional_string(value, "messagesPath")).value_or("");
  receive.textPath = ZORVIK_TRY(json_field::string(value, "textPath"));
  receive.senderPath = ZORVIK_TRY(json_field::string(value, "senderPath"));
  receive.idPath = ZORVIK_TRY(json_field::string(value, "idPath"));
  return receive;
}

OrderedJson headers_json(const TemplateHeaders& headers) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [name, value] : headers) out.push_back(OrderedJson::array({name, value}));
  return out;
}

// The check that every brace token is one of the four placeholders.
Result<void> check_placeholders(std::string_view tmpl, std::string_view label) {
  // The search resumes one character after the opening brace, not after the token, so in "{{text}"
  // the first brace is passed over and {text} is still checked.
  for (std::size_t open = tmpl.find('{'); open != std::string_view::npos; open = tmpl.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < tmpl.size() && is_key_char(tmpl[end])) ++end;
    // A brace without a key name and a closing brace right after it is plain text. This lets JSON
    // through: in {"a":1} the brace is followed by a quote, so it is no token.
    if (end == open + 1 || end >= tmpl.size() || tmpl[end] != '}') continue;
    const std::string_view token = tmpl.substr(open, end - open + 1);
    if (std::find(kPlaceholders.begin(), kPlaceholders.end(), token) == kPlaceholders.end())
      return fail(invalid_spec(std::string(label) + " uses unknown placeholder " + std::string(token) +
                               "; the only substitutions are {credential}, {conversation}, {text}, {cursor}"));
  }
  return {};
}

// The search goes on behind the inserted text, so it ends even when the new text contains the old.
// The text searched for must not be empty, or the loop would keep finding it.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Brings spellings of one host together before the address check: "API.Example.com." becomes
// "api.example.com".
std::string normalised_host(std::string_view host) {
  std::string out = unicode::ascii_lower(host);
  while (out.ends_with('.')) out.pop_back();
  return out;
}

// The URL rules; the origin of the URL as the outbound rules read it.
Result<std::string> check_adapter_url(std::string_view url) {
  if (unicode::count_scalars(url) > 2048) return fail(invalid_spec("url is too long"));
  if (!url.starts_with("https://"))
    return fail(invalid_spec("url must start with https:// (got " +
                             unicode::debug_quoted(unicode::take_scalars(url, 12)) + ")"));
  ZORVIK_TRY(check_placeholders(url, "url"));
  if (url.find("{credential}") != std::string_view::npos)
    return fail(
        invalid_spec("put {credential} in a header, not the url \xE2\x80\x94 query strings are logged by proxies and "
                     "intermediaries"));
  if (url.find("{text}") != std::string_view::npos)
    return fail(invalid_spec("put {text} in the JSON body, not the URL"));
  const std::string_view rest = url.substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return fail(invalid_spec("url has no host"));
  if (authority.find('@') != std::string_view::npos)
    return fail(invalid_spec("url must not contain userinfo before the host"));
  std::string_view host;
  // A bracketed IPv6 address holds colons of its own, so its end is the closing bracket; cutting
  // at the first colon would leave only a piece of the address.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(invalid_spec("url has no host"));
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return fail(invalid_spec("url has no host"));
  if (host.find('{') != std::string_view::npos)
    return fail(invalid_spec(
        "the host must be a literal \xE2\x80\x94 a placeholder there would let a message choose where the credential "
        "is sent"));
  if (web::is_forbidden_host(normalised_host(host)))
    return fail(invalid_spec(std::string(host) +
                             " is a loopback, private, or metadata address; an adapter may only talk to a public API"));
  // The outbound rules expect a finished URL, so the placeholders get harmless sample values
  // first. {text} needs none because it was refused above.
  std::string probe = replace_all(std::string(url), "{credential}", "");
  probe = replace_all(std::move(probe), "{conversation}", "owner-conversation");
  probe = replace_all(std::move(probe), "{cursor}", "owner-cursor");
  auto checked = web::validate_outbound_url(probe);
  if (!checked) return fail(invalid_spec(checked.error().message));
  // Handed back so that validate_adapter_spec can compare the send and receive origins.
  return checked->origin;
}

// Applies the adapters' own, tighter limits first, for messages that name the broken rule, then
// the general request rules to the whole list. Both see the templates before their placeholders
// are filled.
Result<void> check_adapter_headers(const TemplateHeaders& headers) {
  if (headers.size() > 12) return fail(invalid_spec("too many headers"));
  for (const auto& [name, value] : headers) {
    if (name.empty() || unicode::count_scalars(name) > 64)
      return fail(invalid_spec("header name must be 1..=64 chars"));
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_key_char(c) || c == '-'; }))
      return fail(invalid_spec("header name " + unicode::debug_quoted(name) + " has characters outside [A-Za-z0-9_-]"));
    if (unicode::count_scalars(value) > 1024) return fail(invalid_spec("header value is too long"));
    // A line break would end this header and let the rest of the value be read as another one.
    if (value.find_first_of("\r\n") != std::string::npos)
      return fail(invalid_spec("headers must not contain newlines or spaces in the name"));
    ZORVIK_TRY(check_placeholders(value, "header value"));
  }
  web::HeaderList list(headers.begin(), headers.end());
  if (auto checked = web::validate_request_headers(list, 32, 32768); !checked)
    return fail(invalid_spec(checked.error().message));
  return {};
}

// Accepts dotted keys that lookup_reply_path can follow. Only messagesPath is checked with
// may_be_empty set, since an empty path there means the response itself.
Result<void> check_path(std::string_view path, std::string_view label, bool may_be_empty) {
  if (path.empty()) {
    if (may_be_empty) return {};
    return fail(invalid_spec(std::string(label) + " must not be empty"));
  }
  if (unicode::count_scalars(path) > 128) return fail(invalid_spec(std::string(label) + " is too long"));
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-segment test refuses ".a", "a..b" and "a.". For the last, start becomes 2, the
    // length of the path, and the remaining segment is empty.
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_key_char))
      return fail(invalid_spec(std::string(label) + " must be dotted alphanumeric keys such as message.content"));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// The characters RFC 3986 leaves unescaped in a URL; the ranges are spelled out so that the locale
// has no say.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a character beyond ASCII becomes several escapes: "a b&é" in UTF-8 gives
// "a%20b%26%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte above 127 would be negative and the
  // shift below would index outside kHex.
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One pass over the template: a placeholder is replaced by its value, and what was inserted is
// never read again, so no value can bring a placeholder of its own.
template <typename Fill>
std::string render(std::string_view tmpl, Fill fill) {
  std::string out;
  std::size_t at = 0;
  while (at < tmpl.size()) {
    bool replaced = false;
    if (tmpl[at] == '{') {
      for (const std::string_view token : kPlaceholders) {
        // Near the end of the template substr returns fewer characters, which simply fail to
        // match.
        if (tmpl.substr(at, token.size()) != token) continue;
        if (auto value = fill(token)) {
          out += *value;
          at += token.size();
          replaced = true;
        }
        // No second token can start at the same place, and after a replacement the position has
        // already moved, so the search of the table stops here.
        break;
      }
    }
    // Also the road for a token the fill declines: its brace is copied here and the following
    // characters come out one by one, leaving the token as it was written.
    if (!replaced) out.push_back(tmpl[at++]);
  }
  return out;
}

// A file's text for the declaration's reader: none when it cannot be read as UTF-8 text.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = platform::read_regular_file(path);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Result<void> ensure_adapters_dir(const fs::path& dir) {
  if (auto made = platform::create_private_directories(dir); !made)
    return fail(tool_error_io_text("create adapters dir: " + platform::io_error_text(made.error())));
  return {};
}

}  // namespace

// Writes the member names that adapter_spec_from_json reads; the two must change together, or a
// saved declaration no longer comes back the same.
OrderedJson adapter_spec_json(const AdapterSpec& spec) {
  OrderedJson out = OrderedJson::object();
  out["id"] = spec.id;
  out["displayName"] = spec.displayName;
  OrderedJson send = OrderedJson::object();
  send["method"] = spec.send.method;
  send["url"] = spec.send.url;
  send["headers"] = headers_json(spec.send.headers);
  send["body"] = spec.send.body;
  out["send"] = std::move(send);
  if (spec.receive) {
    OrderedJson receive = OrderedJson::object();
    receive["url"] = spec.receive->url;
    receive["headers"] = headers_json(spec.receive->headers);
    receive["messagesPath"] = spec.receive->messagesPath;
    receive["textPath"] = spec.receive->textPath;
    receive["senderPath"] = spec.receive->senderPath;
    receive["idPath"] = spec.receive->idPath;
    out["receive"] = std::move(receive);
  } else {
    // The reader takes null as no receive block, so a send-only adapter survives the round trip.
    out["receive"] = nullptr;
  }
  out["pollSeconds"] = spec.pollSeconds;
  return out;
}

// Settles shape and defaults only. Lengths, ranges and URL rules are left to
// validate_adapter_spec, so a result from here alone is not yet fit for use.
Result<AdapterSpec> adapter_spec_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "adapter spec"));
  AdapterSpec spec;
  spec.id = ZORVIK_TRY(json_field::string(value, "id"));
  spec.displayName = ZORVIK_TRY(json_field::string(value, "displayName"));
  const Json* send = ZORVIK_TRY(json_field::require(value, "send"));
  spec.send = ZORVIK_TRY(read_send(*send));
  if (auto receive = value.find("receive"); receive != value.end() && !receive->is_null())
    spec.receive = ZORVIK_TRY(read_receive(*receive));
  spec.pollSeconds = ZORVIK_TRY(json_field::optional_u64(value, "pollSeconds")).value_or(kDefaultPollSeconds);
  return spec;
}

OrderedJson adapter_state_json(const AdapterState& state) {
  OrderedJson out = OrderedJson::object();
  out["ownerConversation"] = json_or_null(state.ownerConversation);
  out["ownerSender"] = json_or_null(state.ownerSender);
  out["cursor"] = json_or_null(state.cursor);
  out["enabled"] = state.enabled;
  out["pairingCode"] = json_or_null(state.pairingCode);
  out["pairingCodeIssuedAt"] = json_or_null(state.pairingCodeIssuedAt);
  out["pairingAttempts"] = pairing_attempts_json(state.pairingAttempts);
  out["pairingFailedTotal"] = state.pairingFailedTotal;
  return out;
}

// The flag "enabled" must be present; the other members may be missing and then take their empty
// values, with a failure count of 0.
Result<AdapterState> adapter_state_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "adapter state"));
  AdapterState state;
  state.ownerConversation = ZORVIK_TRY(json_field::optional_string(value, "ownerConversation"));
  state.ownerSender = ZORVIK_TRY(json_field::optional_string(value, "ownerSender"));
  state.cursor = ZORVIK_TRY(json_field::optional_string(value, "cursor"));
  state.enabled = ZORVIK_TRY(json_field::boolean(value, "enabled"));
  state.pairingCode = ZORVIK_TRY(json_field::optional_string(value, "pairingCode"));
  state.pairingCodeIssuedAt = ZORVIK_TRY(json_field::optional_u64(value, "pairingCodeIssuedAt"));
  if (const Json* attempts = ZORVIK_TRY(json_field::optional_array(value, "pairingAttempts")))
    for (const Json& item : *attempts) state.pairingAttempts.push_back(ZORVIK_TRY(pairing_attempt_from_json(item)));
  state.pairingFailedTotal = ZORVIK_TRY(json_field::optional_u32(value, "pairingFailedTotal")).value_or(0);
  return state;
}

// The id becomes a file name, so separators and dots are out. Without dots no id can be "x.state",
// whose declaration would share the file x.state.json with the state of "x". Lowercase alone keeps
// two ids from differing only in case, which some file systems ignore.
Result<void> check_adapter_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return fail(invalid_spec("id must be 1..=32 characters"));
  if (!std::all_of(id.begin(), id.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
    return fail(invalid_spec("id may contain only lowercase letters, digits, and hyphens"));
  return {};
}

// Only works out the path; the folder is created when something is saved.
Result<fs::path> adapters_dir() {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new(kAdapterNoHome, "neither HOME nor USERPROFILE is set"));
  return *data / "channel-adapters";
}

Result<std::vector<std::string>> list_adapter_ids() {
  const fs::path dir = ZORVIK_TRY(adapters_dir());
  std::vector<std::string> ids;
  auto entries = platform::list_folder(dir);
  // A folder that cannot be listed, such as one not yet created, counts as holding no adapters.
  if (!entries) return ids;
  for (const auto& entry : *entries) {
    if (entry.kind == platform::EntryKind::directory) continue;
    // A state file also ends in .json, so it needs its own exclusion: "chat.json" gives "chat",
    // while "chat.state.json" is skipped. Names are not checked against the id rules here; loading
    // does that.
    if (entry.name.ends_with(".json") && !entry.name.ends_with(".state.json"))
      ids.push_back(entry.name.substr(0, entry.name.size() - 5));
  }
  // Gives callers an order that does not depend on how the folder was listed.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<fs::path> adapter_spec_path(std::string_view id) {
  ZORVIK_TRY(check_adapter_id(id));
  return ZORVIK_TRY(adapters_dir()) / (std::string(id) + ".json");
}

Result<fs::path> adapter_state_path(std::string_view id) {
  ZORVIK_TRY(check_adapter_id(id));
  return ZORVIK_TRY(adapters_dir()) / (std::string(id) + ".state.json");
}

// Tells three failures apart: no readable UTF-8 file is "not found", text that does not parse into
// a declaration is "corrupt", and a broken rule keeps the validator's own error.
Result<AdapterSpec> load_adapter_spec(std::string_view id) {
  const fs::path path = ZORVIK_TRY(adapter_spec_path(id));
  const auto text = read_text_file(path);
  if (!text) return fail(tool_error_with_message(kAdapterNotFound, "no adapter named " + unicode::debug_quoted(id)));
  auto parsed = parse_json_strict(*text);
  Result<AdapterSpec> spec = parsed ? adapter_spec_from_json(*parsed) : fail(parsed.error());
  if (!spec) return fail(tool_error_with_message(kAdapterCorrupt, "parse adapter: " + spec.error().message));
  // Repeated on each load, so a file edited on disk meets the same rules as a newly authored one.
  ZORVIK_TRY(validate_adapter_spec(*spec));
  return spec;
}

Result<AdapterState> load_adapter_state(std::string_view id) {
  const fs::path path = ZORVIK_TRY(adapter_state_path(id));
  std::error_code error;
  // Looks at the entry itself without following a link, so a link to a missing target is not
  // mistaken for an adapter that has no state yet.
  const auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    // No file yet means a fresh, default state. Other failures must stay errors: answering them
    // with a default would make a paired adapter look unpaired, and the next save would overwrite
    // its owner.
    if (!error || error == std::errc::no_such_file_or_directory) return AdapterState{};
    return fail(tool_error_io_text("read state: " + error.message()));
  }
  auto text = platform::read_regular_file(path);
  if (!text) return fail(tool_error_io_text("read state: " + text.error().message));
  if (!unicode::is_valid_utf8(*text)) return fail(tool_error_io_text("read state: the file is not UTF-8 text"));
  auto parsed = parse_json_strict(*text);
  Result<AdapterState> state = parsed ? adapter_state_from_json(*parsed) : fail(parsed.error());
  if (!state) return fail(tool_error_with_message(kAdapterCorrupt, "parse state: " + state.error().message));
  return state;
}

// Writes the whole state, not a change to it. Load, edit and save therefore belong under one
// lock_adapter hold, or a concurrent save of the same adapter is lost.
Result<void> save_adapter_state(std::string_view id, const AdapterState& state) {
  const fs::path dir = ZORVIK_TRY(adapters_dir());
  ZORVIK_TRY(ensure_adapters_dir(dir));
  const fs::path path = ZORVIK_TRY(adapter_state_path(id));
  if (auto written = foundation::replace(path, json_text(adapter_state_json(state), JsonStyle::pretty)); !written)
    return fail(tool_error_io_text("write state: " + written.error().message));
  return {};
}

// Checks nothing but the id, through adapter_spec_path; a caller runs validate_adapter_spec first,
// or the file may be refused when it is loaded.
Result<void> write_adapter_spec(const AdapterSpec& spec) {
  const fs::path dir = ZORVIK_TRY(adapters_dir());
  ZORVIK_TRY(ensure_adapters_dir(dir));
  const fs::path path = ZORVIK_TRY(adapter_spec_path(spec.id));
  if (auto written = foundation::replace(path, json_text(adapter_spec_json(spec), JsonStyle::pretty)); !written)
    return fail(tool_error_io_text("write spec: " + written.error().message));
  return {};
}

// Returns the lock already held, and the caller keeps it for as long as the returned object lives.
// The mutex is not recursive, so a thread must not ask for the same id twice.
std::unique_lock<std::mutex> lock_adapter(std::string_view id) {
  static std::mutex map_lock;
  // Entries are never removed, so the mutex pointer taken below stays valid after map_lock is
  // released. The transparent comparison lets find take a string_view without building a string.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(map_lock);
    auto found = locks.find(id);
    if (found == locks.end()) found = locks.emplace(std::string(id), std::make_unique<std::mutex>()).first;
    lock = found->second.get();
  }
  // Waits only after map_lock has been released; otherwise one busy adapter would block callers
  // asking for the others.
  return std::unique_lock(*lock);
}

// One lock for the set of adapters as a whole, independent of the per-adapter ones. Code that
// holds both kinds must take them in one consistent order to avoid a deadlock.
std::unique_lock<std::mutex> lock_adapter_registry() {
  static std::mutex lock;
  return std::unique_lock(lock);
}

std::string adapter_credential_target(std::string_view id) {
  return std::string(kAdapterCredentialPrefix) + std::string(id);
}

// A failing store and a missing entry share one code, so callers can tell them apart only by the
// message.
Result<SecretString> read_adapter_credential(std::string_view id) {
  auto read = foundation::read_os_credential_text(adapter_credential_target(id));
  if (!read)
    return fail(tool_error_with_message(kNoCredentialCode, foundation::display_credential_store_error(read.error())));
  if (!*read)
    return fail(
        tool_error_with_message(kNoCredentialCode, "no stored credential for adapter " + unicode::debug_quoted(id)));
  return std::move(**read);
}

// Stops at the first broken rule and reports that one. The id comes first because it also decides
// the file's name.
Result<void> validate_adapter_spec(const AdapterSpec& spec) {
  ZORVIK_TRY(check_adapter_id(spec.id));
  if (unicode::trim_white_space(spec.displayName).empty() || unicode::count_scalars(spec.displayName) > 64)
    return fail(invalid_spec("displayName must be 1..=64 characters"));
  if (std::find(kBuiltinIds.begin(), kBuiltinIds.end(), spec.id) != kBuiltinIds.end())
    return fail(invalid_spec(spec.id + " is a built-in channel; authored adapters need a different id"));
  if (spec.pollSeconds < 5 || spec.pollSeconds > 3600)
    return fail(
        invalid_spec("pollSeconds must be between 5 and 3600; faster than that will get the user rate-limited by their "
                     "own provider"));
  const std::string origin = ZORVIK_TRY(check_adapter_url(spec.send.url));
  ZORVIK_TRY(check_adapter_headers(spec.send.headers));
  if (unicode::count_scalars(spec.send.body) > 8192) return fail(invalid_spec("send.body is too long"));
  ZORVIK_TRY(check_placeholders(spec.send.body, "send.body"));
  if (spec.send.body.find("{text}") == std::string::npos)
    return fail(invalid_spec("send.body must contain {text} or the message is never included"));
  // A trial rendering catches templates that only break once filled.
  // {"to":"{conversation}","text":{text}} becomes {"to":"probe","text":"probe"} and parses; with
  // quotes around {text} the result has doubled quotes and fails, as does a bare {conversation}.
  if (auto probe = parse_json_strict(render_body_template(spec.send.body, "probe", "probe")); !probe)
    return fail(invalid_spec("send.body must be a JSON template; with placeholders filled it did not parse: " +
                             probe.error().message));
  // A send-only adapter is complete here.
  if (!spec.receive) return {};
  const std::string receive_origin = ZORVIK_TRY(check_adapter_url(spec.receive->url));
  if (receive_origin != origin)
    return fail(invalid_spec(
        "send and receive endpoints must share the same HTTPS origin so the owner-bound credential cannot move between "
        "hosts"));
  ZORVIK_TRY(check_adapter_headers(spec.receive->headers));
  ZORVIK_TRY(check_path(spec.receive->textPath, "receive.textPath", false));
  ZORVIK_TRY(check_path(spec.receive->senderPath, "receive.senderPath", false));
  ZORVIK_TRY(check_path(spec.receive->idPath, "receive.idPath", false));
  ZORVIK_TRY(check_path(spec.receive->messagesPath, "receive.messagesPath", true));
  return {};
}

// Conversation and cursor are encoded because they come from outside the template: a value such as
// "a/b?c" becomes "a%2Fb%3Fc" and cannot alter the path or add a query.
std::string render_url_template(std::string_view tmpl, std::string_view credential, std::string_view conversation,
                                std::string_view cursor) {
  return render(tmpl, [&](std::string_view token) -> std::optional<std::string> {
    if (token == "{credential}") return std::string(credential);
    if (token == "{conversation}") return percent_encode(conversation);
    if (token == "{cursor}") return percent_encode(cursor);
    return std::nullopt;
  });
}

// Values go in unescaped, since a server would read percent signs in a header as part of the
// credential or id. {text} is not offered and stays as written.
std::string render_header_template(std::string_view tmpl, std::string_view credential, std::string_view conversation,
                                   std::string_view cursor) {
  return render(tmpl, [&](std::string_view token) -> std::optional<std::string> {
    if (token == "{credential}") return std::string(credential);
    if (token == "{conversation}") return std::string(conversation);
    if (token == "{cursor}") return std::string(cursor);
    return std::nullopt;
  });
}

std::string render_body_template(std::string_view tmpl, std::string_view text, std::string_view conversation) {
  return render(tmpl, [&](std::string_view token) -> std::optional<std::string> {
    // Brings its own quotes and escapes, so the template writes {text} bare: say "hi" is inserted
    // as "say \"hi\"".
    if (token == "{text}") return json_quote(text);
    if (token == "{conversation}") {
      std::string quoted = json_quote(conversation);
      // Keeps the escapes but drops the outer quotes, which the template supplies. This lets the
      // id sit inside a longer string, as in "room/{conversation}".
      return quoted.substr(1, quoted.size() - 2);
    }
    return std::nullopt;
  });
}

// Follows "message.content" through {"message":{"content":"hi"}} to "hi". The result points into
// the given value and must not outlive it. Null means the path is missing, while a member that is
// present but holds JSON null still gives a pointer.
const Json* lookup_reply_path(const Json& value, std::string_view path) {
  const Json* current = &value;
  if (path.empty()) return current;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Steps go through objects only: a segment such as "0" is a member name, never an array index.
    if (!current->is_object()) return nullptr;
    const auto found = current->find(key);
    if (found == current->end()) return nullptr;
    current = &*found;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

}  // namespace zorvik::channels
