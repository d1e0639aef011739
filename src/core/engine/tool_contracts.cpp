#include "core/engine/tool_contracts.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <set>

#include "core/broker/catalog.h"

namespace zorvik::engine {

namespace {

constexpr std::uint32_t kUsedToolScore = 100;
constexpr std::uint32_t kNameWordScore = 8;
constexpr std::uint32_t kKeywordScore = 3;
constexpr std::size_t kContractDigestChars = 16;

struct FamilyKeywords {
  std::initializer_list<std::string_view> families;
  std::initializer_list<std::string_view> keywords;
};

const std::array<FamilyKeywords, 19> kFamilyKeywords{{
    {{"time", "runtime"}, {"selfcheck", "self", "check", "status", "runtime", "time", "version"}},
    {{"apps", "cursor", "keyboard"},
     {"cursor", "mouse", "click", "type", "scroll", "drag", "press", "keyboard", "textedit", "launch", "app",
      "application", "desktop", "window", "pixels"}},
    {{"mail"}, {"mail", "email", "inbox", "message", "messages", "newest"}},
    {{"jobs"}, {"job", "jobs", "background", "schedule", "cancel", "status"}},
    {{"files", "documents"},
     {"file", "files", "folder", "directory", "read", "write", "edit", "create", "move", "trash", "delete", "csv",
      "txt", "notes", "docx", "document", "desktop", "downloads"}},
    {{"shell", "toolchains"},
     {"run", "python", "node", "npm", "cargo", "build", "test", "tests", "script", "program", "sandbox", "command",
      "shell", "execute", "uname", "bash"}},
    {{"tools"}, {"tool", "authored", "approve", "approval", "hash", "uppercase"}},
    {{"image"}, {"image", "icon", "picture", "logo", "generate", "png", "draw"}},
    {{"screen"}, {"screen", "capture", "screenshot", "visible", "describe"}},
    {{"agents"}, {"agent", "agents", "delegate", "persona", "sub"}},
    {{"memory"}, {"remember", "memory", "preference", "preferences", "durable", "recall"}},
    {{"skills"}, {"skill", "skills", "greeting"}},
    {{"browser"},
     {"browser", "page", "website", "url", "https", "http", "click", "fill", "form", "snapshot", "open", "navigate",
      "isolated", "managed"}},
    {{"calendar"}, {"calendar", "event", "meeting", "appointment"}},
    {{"channels", "telegram"}, {"telegram", "slack", "teams", "channel", "bot", "token", "pair"}},
    {{"archivon"}, {"index", "search", "semantic", "embed", "asset", "excerpt"}},
    {{"mcp"}, {"mcp", "server", "servers"}},
    {{"web"}, {"fetch", "url", "https", "http", "website", "web"}},
    {{"git"}, {"git", "commit", "push", "branch", "repo", "repository"}},
}};

// ASCII letters lowered, split at every byte that is not an ASCII letter or digit.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::set<std::string, std::less<>> user_words(std::string_view text) {
  std::set<std::string, std::less<>> words;
  for (auto& w : split_words(text)) {
    if (w.size() > 2) words.insert(std::move(w));
  }
  return words;
}

std::vector<std::string> used_tools(const Json& trace_object) {
  std::vector<std::string> used;
  if (!trace_object.is_object()) return used;
  const auto calls = trace_object.find("toolCalls");
  if (calls == trace_object.end() || !calls->is_array()) return used;
  for (const auto& entry : *calls) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("toolName");
    if (name != entry.end() && name->is_string()) used.push_back(name->get<std::string>());
  }
  return used;
}

// What a tool's name gives its score: its words, and the row of its family (the part before the
// first dot) in the keyword table, if it has one.
struct ToolNameFacts {
  std::vector<std::string> words;
  std::optional<std::size_t> family_row;
};

ToolNameFacts tool_name_facts(std::string_view tool_name) {
  ToolNameFacts facts{split_words(tool_name), std::nullopt};
  const std::string_view family = tool_name.substr(0, tool_name.find('.'));
  for (std::size_t row = 0; row < kFamilyKeywords.size(); ++row) {
    const auto& families = kFamilyKeywords[row].families;
    if (std::find(families.begin(), families.end(), family) == families.end()) continue;
    facts.family_row = row;
    break;
  }
  return facts;
}

// Each keyword row's score for the user's words, found once per classification rather than
// once per tool of its family.
using FamilyScores = std::array<std::uint32_t, kFamilyKeywords.size()>;
FamilyScores family_keyword_scores(const std::set<std::string, std::less<>>& words) {
  FamilyScores scores{};
  for (std::size_t row = 0; row < kFamilyKeywords.size(); ++row) {
    for (const auto keyword : kFamilyKeywords[row].keywords) {
      if (words.contains(keyword)) scores[row] += kKeywordScore;
    }
  }
  return scores;
}

std::uint32_t score_with(std::string_view tool_name, const ToolNameFacts& facts,
                         const std::set<std::string, std::less<>>& words, const FamilyScores& family_scores,
                         const std::vector<std::string>& used) {
  std::uint32_t score = 0;
  if (std::find(used.begin(), used.end(), tool_name) != used.end()) score += kUsedToolScore;
  for (const auto& w : facts.words) {
    if (words.contains(w)) score += kNameWordScore;
  }
  if (facts.family_row) score += family_scores[*facts.family_row];
  return score;
}

// The name facts of each entry of the process's own catalogue, in its order (it never changes
// while the process runs, and every plan phase scores all of it).
const std::vector<ToolNameFacts>& catalogue_name_facts() {
  static const auto* facts = [] {
    auto* made = new std::vector<ToolNameFacts>;
    for (const broker::AgentToolEntry& entry : broker::agent_tool_catalog())
      made->push_back(tool_name_facts(entry.name));
    return made;
  }();
  return *facts;
}

// The planner's JSON text of each entry of the process's own catalogue, in its order: the catalogue
// never changes while the process runs, and every plan offers some of its contracts.
const std::vector<std::string>& catalogue_contract_texts() {
  static const auto* texts = [] {
    auto* made = new std::vector<std::string>;
    for (const broker::AgentToolEntry& entry : broker::agent_tool_catalog())
      made->push_back(json_text(planner_contract_json(entry)));
    return made;
  }();
  return *texts;
}

}  // namespace

std::uint32_t tool_group_score(std::string_view tool_name, std::string_view user_text,
                               const std::vector<std::string>& used) {
  const auto words = user_words(user_text);
  return score_with(tool_name, tool_name_facts(tool_name), words, family_keyword_scores(words), used);
}

Json planner_contract_json(const broker::AgentToolEntry& contract) {
  Json examples = Json::array();
  for (const auto& example : contract.examples) examples.push_back(example);
  return Json{{"authorization", contract.authorization},
              {"contractSha256", contract.descriptor_sha256.substr(0, kContractDigestChars)},
              {"description", contract.description},
              {"examples", std::move(examples)},
              {"governance", contract.governance},
              {"input", contract.input_schema},
              {"name", contract.name},
              {"platforms", contract.platforms}};
}

std::string classify_tool_groups(std::string_view user_text, const Json& trace_object, const ManifestTools* manifest) {
  return classify_tool_groups_in(broker::agent_tool_catalog(), user_text, trace_object, manifest);
}

std::string classify_tool_groups_in(std::span<const broker::AgentToolEntry> contracts, std::string_view user_text,
                                    const Json& trace_object, const ManifestTools* manifest) {
  const auto words = user_words(user_text);
  const auto used = used_tools(trace_object);
  const FamilyScores family_scores = family_keyword_scores(words);
  const bool own_catalogue = contracts.data() == broker::agent_tool_catalog().data() &&
                             contracts.size() == broker::agent_tool_catalog().size();

  struct Scored {
    std::size_t index;
    std::uint32_t score;
  };
  std::vector<Scored> order;
  order.reserve(contracts.size());
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const std::string& name = contracts[i].name;
    const std::uint32_t score = own_catalogue ? score_with(name, catalogue_name_facts()[i], words, family_scores, used)
                                              : score_with(name, tool_name_facts(name), words, family_scores, used);
    order.push_back({i, score});
  }
  std::stable_sort(order.begin(), order.end(), [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return contracts[a.index].name < contracts[b.index].name;
  });

  std::vector<bool> selected(contracts.size(), false);
  std::string block;
  std::size_t bytes = 0;
  std::size_t count = 0;
  for (const auto& candidate : order) {
    if (count >= kMaxSelectedContracts || candidate.score == 0) break;
    std::string built;
    const std::string& text = own_catalogue ? catalogue_contract_texts()[candidate.index]
                                            : (built = json_text(planner_contract_json(contracts[candidate.index])));
    if (bytes + text.size() > kMaxContractBytes) break;
    bytes += text.size();
    if (count > 0) block += ',';
    block += text;
    ++count;
    selected[candidate.index] = true;
  }

  std::string others;
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    if (selected[i]) continue;
    if (!others.empty()) others += ", ";
    others += contracts[i].name;
  }
  std::string out =
      "Tool contracts (exact input schemas; args must validate against `input` before dispatch):\n[" + block +
      "]\nOther available tools (name only; their exact contract is supplied if you choose one and the arguments "
      "need repair): " +
      others;
  if (manifest != nullptr)
    out += "\nThis is a sub-agent turn: only these tools may be called: " + manifest_tool_list(*manifest);
  return out;
}

std::optional<broker::AgentToolEntry> tool_contract_for(std::string_view tool_name) {
  const auto* definition = broker::find_local_tool(tool_name);
  if (definition == nullptr) return std::nullopt;
  return broker::build_agent_tool_entry(*definition);
}

std::vector<Json> invalid_call_entries(std::span<const PlannerToolCall> planned, std::span<const InvalidCall> invalid) {
  std::vector<Json> entries;
  for (const auto& bad : invalid) {
    if (bad.index >= planned.size()) continue;
    const PlannerToolCall& call = planned[bad.index];
    const auto contract = tool_contract_for(call.tool);
    if (!contract) continue;
    Json examples = Json::array();
    for (const auto& example : contract->examples) examples.push_back(example);
    entries.push_back(Json{{"args", call.args},
                           {"contract",
                            {{"description", contract->description},
                             {"examples", std::move(examples)},
                             {"input", contract->input_schema}}},
                           {"index", bad.index},
                           {"tool", call.tool},
                           {"validationError", bad.validation_error}});
  }
  return entries;
}

}  // namespace zorvik::engine
