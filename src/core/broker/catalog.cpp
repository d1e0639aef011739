#include "core/broker/catalog.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/broker/internal/catalog_store.h"
#include "core/broker/internal/tool_texts.h"

namespace zorvik::broker {

namespace detail {

namespace {

constexpr std::array<std::string_view, 3> kPlatformWords = {"macos", "windows", "linux"};

// Faults of the source are "parse" errors naming where they are.
std::unexpected<Error> fault(std::string_view what) { return fail(tool_error_parse(what)); }
std::unexpected<Error> fault(std::string_view where, std::string_view what) {
  return fault(fmt::format("{}: {}", where, what));
}
std::unexpected<Error> fault(std::string_view where, const Error& error) { return fault(where, error.message); }

Result<void> only_keys(const Json& object, std::string_view where, std::initializer_list<std::string_view> known) {
  if (auto ok = json_field::only_known(object, known); !ok) return fault(where, ok.error());
  return {};
}

template <typename T>
Result<T> positive(const Json& object, std::string_view where, std::string_view key) {
  auto value = json_field::u64(object, key);
  if (!value) return fault(where, value.error());
  if (*value == 0 || *value > std::numeric_limits<T>::max()) return fault(where, fmt::format("`{}` out of range", key));
  return static_cast<T>(*value);
}

Result<std::string> schema_text(const Json& tool, std::string_view where, std::string_view key) {
  auto schema = json_field::require(tool, key);
  if (!schema) return fault(where, schema.error());
  if (!(*schema)->is_object() || (*schema)->value("type", Json()) != "object")
    return fault(where, fmt::format("`{}` is not an object schema", key));
  auto text = canonical_json(**schema);
  if (!text) return fault(where, text.error());
  return std::move(*text);
}

Result<void> read_governance(const Json& object, std::string_view where, GovernanceRow& row) {
  auto word = json_field::string(object, "class");
  if (!word) return fault(where, word.error());
  auto kind_word = json_field::string(object, "kind");
  if (!kind_word) return fault(where, kind_word.error());
  std::optional<GovernanceKind> kind;
  if (*kind_word == "routine") kind = GovernanceKind::routine;
  for (int k = 0; k < 12; ++k)
    if (material_kind_name(static_cast<GovernanceKind>(k)) == *kind_word) kind = static_cast<GovernanceKind>(k);
  if (!kind) return fault(where, fmt::format("unknown governance kind `{}`", *kind_word));
  row.word = std::move(*word);
  row.kind = *kind;
  if (object.contains("stepUp")) {
    auto step_up = json_field::boolean(object, "stepUp");
    if (!step_up) return fault(where, step_up.error());
    row.step_up = *step_up;
  }
  auto label = json_field::optional_string(object, "actionLabel");
  if (!label) return fault(where, label.error());
  row.action_label = std::move(*label);
  if (row.step_up && row.kind == GovernanceKind::routine) return fault(where, "a routine tool cannot need step-up");
  return {};
}

Result<void> read_model_texts(const Json& tool, std::string_view where, ToolRecord& record) {
  const bool any = tool.contains("description") || tool.contains("examples") || tool.contains("platforms");
  if (!any) return {};
  auto description = json_field::string(tool, "description");
  if (!description) return fault(where, description.error());
  record.description = std::move(*description);
  auto examples = json_field::require(tool, "examples");
  if (!examples) return fault(where, examples.error());
  if (!(*examples)->is_array() || (*examples)->empty()) return fault(where, "`examples` is not a list of examples");
  for (const auto& example : **examples) {
    if (!example.is_object()) return fault(where, "an example is not an object");
    auto text = canonical_json(example);
    if (!text) return fault(where, text.error());
    record.examples.push_back(std::move(*text));
  }
  auto platforms = json_field::require(tool, "platforms");
  if (!platforms) return fault(where, platforms.error());
  if (!(*platforms)->is_array() || (*platforms)->empty()) return fault(where, "`platforms` is not a list of words");
  for (const auto& platform : **platforms) {
    const std::string_view* word = nullptr;
    for (const auto& known : kPlatformWords)
      if (platform.is_string() && platform.get_ref<const std::string&>() == known) word = &known;
    if (!word) return fault(where, "unknown platform word");
    record.platforms.push_back(*word);
  }
  return {};
}

Result<bool> optional_flag(const Json& object, std::string_view where, std::string_view key) {
  if (!object.contains(key)) return false;
  auto flag = json_field::boolean(object, key);
  if (!flag) return fault(where, flag.error());
  return *flag;
}

Result<std::vector<std::string>> argument_names(const Json& object, std::string_view where, std::string_view key) {
  std::vector<std::string> names;
  const auto it = object.find(key);
  if (it == object.end()) return names;
  if (!it->is_array() || it->empty()) return fault(where, fmt::format("`{}` is not a list of argument names", key));
  for (const auto& name : *it) {
    if (!name.is_string() || name.get_ref<const std::string&>().empty())
      return fault(where, fmt::format("`{}` holds something other than an argument name", key));
    names.push_back(name.get<std::string>());
  }
  return names;
}

template <typename Word>
struct NamedWord {
  std::string_view name;
  Word word;
};

// The words of the admission checks and material captures a catalogue entry may name; which hook
// serves a word is the tool's own.
constexpr std::array<std::string_view, 4> kAdmissionCheckWords{"mcp_server_registry", "git_push", "web_endpoint",
                                                               "application_identity"};
constexpr std::array<std::string_view, 7> kMaterialCaptureWords{
    "delete_target",   "device_rotation",    "mcp_call",      "vault_entry",
    "destructive_git", "browser_commitment", "teams_enabling"};

constexpr std::array<NamedWord<EvidenceReference>, 11> kEvidenceReferences{{
    {"general", EvidenceReference::general},
    {"path", EvidenceReference::path},
    {"to", EvidenceReference::to},
    {"root", EvidenceReference::root},
    {"git_repository", EvidenceReference::git_repository},
    {"git_commit", EvidenceReference::git_commit},
    {"web_page", EvidenceReference::web_page},
    {"mail", EvidenceReference::mail},
    {"job", EvidenceReference::job},
    {"channel", EvidenceReference::channel},
    {"channel_message", EvidenceReference::channel_message},
}};

// A sentence template under `key`, checked for its use; none when the key is absent.
Result<std::optional<std::string>> template_text(const Json& traits, std::string_view where, std::string_view key,
                                                 TextUse use) {
  auto text = json_field::optional_string(traits, key);
  if (!text) return fault(where, text.error());
  if (*text) {
    if (auto problem = tool_text_fault(**text, use)) return fault(where, fmt::format("`{}`: {}", key, *problem));
  }
  return std::move(*text);
}

// The word under `key` from the table; the table's none value when the key is absent.
template <typename Word, std::size_t N>
Result<Word> trait_word(const Json& traits, std::string_view where, std::string_view key,
                        const std::array<NamedWord<Word>, N>& table) {
  auto text = json_field::optional_string(traits, key);
  if (!text) return fault(where, text.error());
  if (!*text) return Word::none;
  for (const auto& entry : table)
    if (entry.name == **text) return entry.word;
  return fault(where, fmt::format("unknown `{}` word `{}`", key, **text));
}

// Whether the entry names a word of the table under `key`; an unknown word is a fault.
template <std::size_t N>
Result<bool> trait_named(const Json& traits, std::string_view where, std::string_view key,
                         const std::array<std::string_view, N>& table) {
  auto text = json_field::optional_string(traits, key);
  if (!text) return fault(where, text.error());
  if (!*text) return false;
  for (const std::string_view word : table)
    if (word == **text) return true;
  return fault(where, fmt::format("unknown `{}` word `{}`", key, **text));
}

// The entry's "traits" member; every trait is optional and a missing one is off.
Result<void> read_traits(const Json& tool, std::string_view where, ToolRecord& record) {
  const auto it = tool.find("traits");
  if (it == tool.end()) return {};
  const Json& traits = *it;
  if (!traits.is_object()) return fault(where, "`traits` is not an object");
  ZORVIK_TRY(only_keys(
      traits, where,
      {"pathArguments", "secretArguments", "rollbackScope", "workingFolder", "foregroundSurface", "movesEmergencyStop",
       "eventWindow", "credentialArguments", "admissionPreflight", "materialPreflight", "spendsRequestGrant", "note",
       "card", "evidenceReference", "capturesImage", "folderHint", "managesSubAgents"}));
  std::vector<std::pair<bool, bool>> path_flags;
  if (const auto paths = traits.find("pathArguments"); paths != traits.end()) {
    if (!paths->is_array() || paths->empty()) return fault(where, "`pathArguments` is not a list");
    for (const auto& path : *paths) {
      if (!path.is_object()) return fault(where, "a path argument is not an object");
      ZORVIK_TRY(only_keys(path, where, {"key", "list", "destination"}));
      auto key = json_field::string(path, "key");
      if (!key || key->empty()) return fault(where, "a path argument has no key");
      auto list = ZORVIK_TRY(optional_flag(path, where, "list"));
      auto destination = ZORVIK_TRY(optional_flag(path, where, "destination"));
      record.path_argument_texts.push_back(std::move(*key));
      path_flags.emplace_back(list, destination);
    }
  }
  for (std::size_t i = 0; i < path_flags.size(); ++i)
    record.path_arguments.push_back(
        PathArgument{record.path_argument_texts[i], path_flags[i].first, path_flags[i].second});
  record.secret_argument_texts = ZORVIK_TRY(argument_names(traits, where, "secretArguments"));
  for (const auto& text : record.secret_argument_texts) record.secret_arguments.push_back(text);
  record.credential_argument_texts = ZORVIK_TRY(argument_names(traits, where, "credentialArguments"));
  for (const auto& text : record.credential_argument_texts) record.credential_arguments.push_back(text);
  auto folder = json_field::optional_string(traits, "workingFolder");
  if (!folder) return fault(where, folder.error());
  record.working_folder = std::move(*folder);

  auto note = ZORVIK_TRY(template_text(traits, where, "note", TextUse::note));
  record.note = std::move(note);
  auto card = ZORVIK_TRY(template_text(traits, where, "card", TextUse::card));
  record.card = std::move(card);
  auto hint = json_field::optional_string(traits, "folderHint");
  if (!hint) return fault(where, hint.error());
  record.folder_hint = std::move(*hint);

  ToolTraits& out = record.traits;
  if (record.note) out.note = *record.note;
  if (record.card) out.card = *record.card;
  if (record.folder_hint) out.folder_hint = *record.folder_hint;
  out.evidence_reference = ZORVIK_TRY(trait_word(traits, where, "evidenceReference", kEvidenceReferences));
  out.path_arguments = record.path_arguments;
  out.secret_arguments = record.secret_arguments;
  out.credential_arguments = record.credential_arguments;
  if (record.working_folder) out.working_folder = *record.working_folder;
  out.admission_check = ZORVIK_TRY(trait_named(traits, where, "admissionPreflight", kAdmissionCheckWords));
  out.material_capture = ZORVIK_TRY(trait_named(traits, where, "materialPreflight", kMaterialCaptureWords));
  for (auto [key, flag] :
       {std::pair{"rollbackScope", &out.rollback_scope}, std::pair{"foregroundSurface", &out.foreground_surface},
        std::pair{"movesEmergencyStop", &out.moves_emergency_stop}, std::pair{"eventWindow", &out.event_window},
        std::pair{"spendsRequestGrant", &out.spends_request_grant}, std::pair{"capturesImage", &out.captures_image},
        std::pair{"managesSubAgents", &out.manages_sub_agents}}) {
    auto value = ZORVIK_TRY(optional_flag(traits, where, key));
    *flag = value;
  }
  return {};
}

Result<void> read_tool(const Json& tool, CatalogStore& store) {
  if (!tool.is_object()) return fault("a tool entry is not an object");
  auto name = json_field::string(tool, "name");
  if (!name || name->empty()) return fault("a tool entry has no name");
  const std::string where = fmt::format("tool `{}`", *name);
  ZORVIK_TRY(
      only_keys(tool, where,
                {"name", "access", "capabilities", "auditEvent", "rateLimit", "rateWindowMs", "unresolvedLimit",
                 "governance", "traits", "description", "examples", "platforms", "inputSchema", "outputSchema"}));

  ToolRecord& record = store.tools.emplace_back();
  record.name = *name;
  auto access_word = json_field::string(tool, "access");
  if (!access_word) return fault(where, access_word.error());
  auto access = effect_class_from_word(*access_word);
  if (!access) return fault(where, "unknown access word");
  record.access = *access;

  auto capabilities = json_field::require(tool, "capabilities");
  if (!capabilities) return fault(where, capabilities.error());
  if (!(*capabilities)->is_array() || (*capabilities)->empty()) return fault(where, "no capability words");
  for (const auto& capability : **capabilities) {
    const auto colon = capability.is_string() ? capability.get_ref<const std::string&>().find(':') : std::string::npos;
    if (colon == std::string::npos || colon == 0 || colon + 1 == capability.get_ref<const std::string&>().size())
      return fault(where, "a capability word is not area:verb");
    record.capability_texts.push_back(capability.get<std::string>());
  }
  for (const auto& text : record.capability_texts) record.capabilities.push_back(text);

  auto audit_event = json_field::optional_string(tool, "auditEvent");
  if (!audit_event) return fault(where, audit_event.error());
  record.audit_event = audit_event->value_or("agent.tool." + record.name);

  record.rate_limit = ZORVIK_TRY(positive<std::uint32_t>(tool, where, "rateLimit"));
  record.rate_window_ms = ZORVIK_TRY(positive<std::uint64_t>(tool, where, "rateWindowMs"));
  if (tool.contains("unresolvedLimit")) {
    record.unresolved_limit = ZORVIK_TRY(positive<std::uint32_t>(tool, where, "unresolvedLimit"));
  }

  record.input_schema = ZORVIK_TRY(schema_text(tool, where, "inputSchema"));
  record.schema_sha256 = sha256_hex_text(record.input_schema);
  record.output_schema = ZORVIK_TRY(schema_text(tool, where, "outputSchema"));

  ZORVIK_TRY(read_model_texts(tool, where, record));
  ZORVIK_TRY(read_traits(tool, where, record));

  auto governance = json_field::require(tool, "governance");
  if (!governance) return fault(where, governance.error());
  GovernanceRow& row = store.governance.emplace_back();
  row.name = record.name;
  ZORVIK_TRY(read_governance(**governance, where, row));
  // The dispatch refuses a call whose access and class disagree, so the table never may.
  if ((record.access == ToolAccess::material) != (row.kind != GovernanceKind::routine))
    return fault(where, "material access and material class disagree");
  const bool offered = record.access != ToolAccess::material || row.step_up;
  if (offered != record.description.has_value())
    return fault(where, offered ? "an offered tool has no description" : "a tool never offered has a description");
  return {};
}

}  // namespace

Result<std::unique_ptr<CatalogStore>> load_catalog(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed) return fault("catalogue text", parsed.error());
  ZORVIK_TRY(only_keys(*parsed, "catalogue", {"tools", "classifiedOnly"}));
  auto store = std::make_unique<CatalogStore>();
  auto tools = json_field::require(*parsed, "tools");
  if (!tools || !(*tools)->is_array()) return fault("catalogue: `tools` is not a list");
  std::set<std::string> names;
  for (const auto& tool : **tools) {
    ZORVIK_TRY(read_tool(tool, *store));
    if (!names.insert(store->tools.back().name).second)
      return fault(fmt::format("tool `{}`: listed twice", store->tools.back().name));
  }
  auto classified = json_field::require(*parsed, "classifiedOnly");
  if (!classified || !(*classified)->is_array()) return fault("catalogue: `classifiedOnly` is not a list");
  for (const auto& entry : **classified) {
    auto name = json_field::string(entry, "name");
    if (!name || name->empty()) return fault("a classified name has no name");
    const std::string where = fmt::format("classified name `{}`", *name);
    ZORVIK_TRY(only_keys(entry, where, {"name", "class", "kind", "actionLabel"}));
    if (!names.insert(*name).second) return fault(where, "listed twice");
    GovernanceRow& row = store->governance.emplace_back();
    row.name = *name;
    ZORVIK_TRY(read_governance(entry, where, row));
  }
  for (const auto& record : store->tools) {
    store->definitions.push_back(LocalToolDefinition{
        .name = record.name,
        .input_schema = record.input_schema,
        .output_schema = record.output_schema,
        .capabilities = record.capabilities,
        .access = record.access,
        .audit_event = record.audit_event,
        .rate_window_ms = record.rate_window_ms,
        .rate_limit = record.rate_limit,
        .unresolved_limit = record.unresolved_limit,
        .schema_sha256 = record.schema_sha256,
        .traits = record.traits,
    });
  }
  return store;
}

const CatalogStore& catalog_store() {
  static const std::unique_ptr<CatalogStore> store = [] {
    auto loaded = load_catalog(kToolCatalogJson);
    if (!loaded) {
      diagnostic_line("broker", "the compiled-in tool catalogue is malformed: " + loaded.error().message);
      std::abort();
    }
    return std::move(*loaded);
  }();
  return *store;
}

const GovernanceRow* find_governance_row(std::string_view name) {
  for (const auto& row : catalog_store().governance)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

}  // namespace detail

std::span<const LocalToolDefinition> local_tool_catalog() { return detail::catalog_store().definitions; }

const LocalToolDefinition* find_local_tool(std::string_view name) {
  for (const auto& definition : local_tool_catalog())
    if (definition.name.size() == name.size() && definition.name == name) return &definition;
  return nullptr;
}

std::optional<std::string> tool_schema_sha256(std::string_view name) {
  const auto* definition = find_local_tool(name);
  if (!definition) return std::nullopt;
  return std::string(definition->schema_sha256);
}

namespace {

constexpr std::array<std::string_view, 7> kSecretWords{"password", "secret",  "token",      "authorization",
                                                       "apikey",   "api_key", "bearertoken"};

}  // namespace

bool names_secret(std::string_view key) {
  const std::string lower = unicode::ascii_lower(key);
  for (std::string_view word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

Json mask_secret_names(const Json& value) {
  return json_copy_redacting(value, names_secret, Json(std::string(kMaskedArgument)));
}

Json masked_arguments(const LocalToolDefinition* tool, const Json& args) {
  Json out = mask_secret_names(args);
  if (!tool || !out.is_object()) return out;
  for (std::string_view key : tool->traits.secret_arguments) {
    const auto it = out.find(key);
    if (it != out.end()) *it = std::string(kMaskedArgument);
  }
  return out;
}

Json masked_arguments(std::string_view tool_name, const Json& args) {
  return masked_arguments(find_local_tool(tool_name), args);
}

}  // namespace zorvik::broker
