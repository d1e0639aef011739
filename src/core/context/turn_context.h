// The bounded instruction context of a turn: the sealed kernel, the retrieved instructions and
// the model route, rendered into one system text and sealed under a context hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/context/instructions/records.h"
#include "core/context/instructions/registry.h"
#include "core/context/instructions/retrieval.h"
#include "core/context/prompt_facts.h"
#include "core/model/model_client.h"

namespace zorvik::context {

inline constexpr std::string_view kKernelVersion = "kelvar-context-v1";
std::string_view kernel_text();
// SHA-256 (lowercase hex) of the kernel version, a line feed and the kernel text.
std::string kernel_digest();

struct ContextBudgets {
  std::uint64_t kernel = 600;
  std::uint64_t retrieval = 900;
  std::uint64_t total = 1500;
};

struct SemanticQuery {
  std::string embedding_model;
  std::vector<float> prompt_embedding;
};

struct ModelRoute {
  model::ModelRole role = model::ModelRole::Brenn;
  std::string officialModelId;
  std::string reason;
  bool governedAction = false;
};

// What the session engine reads to call the model for this route.
struct RouteCallSettings {
  std::string model_id;
  std::uint32_t output_token_cap = 0;
  std::array<std::uint8_t, 4> flags{};
};

struct InstructionContext {
  std::string mode = "shadow";
  std::string kernel_digest;
  std::string kernel_version;
  std::string kernel_text;
  std::uint64_t kernel_tokens = 0;
  std::vector<SelectedInstruction> selected;
  ModelRoute route;
  RouteCallSettings call_settings;
  RetrievalReport retrieval_report;
  std::uint64_t retrieval_budget = 0;
  std::uint64_t retrieval_used_tokens = 0;
  bool image_intent = false;
  std::uint64_t total_tokens = 0;
};

struct TurnContextReport {
  bool ok = true;
  std::string contextHash;
  std::vector<std::string> selectedInstructionIds;
  std::string systemContext;
  ModelRoute route;
  std::uint64_t estimatedTotalTokens = 0;
};

// Assembly fails with the store's and retrieval's errors and with these:
// {"kernel_budget", "kernel token budget exceeded: N > B"}, {"total_budget", "total context token
// budget exceeded: N > B"}; the context report also with {"grant_failed", "context grant failed: "
// and the grant error's text}.
Error kernel_budget_error(std::uint64_t actual, std::uint64_t budget);
Error total_budget_error(std::uint64_t actual, std::uint64_t budget);
Error grant_failed_error(const Error& grant);

// True when the fully lower-cased text contains any of the (lower-case) phrases.
bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases);

// Kernel, retrieval (with mandatory instructions for a governed prompt) and route; writes nothing.
// The prompt's facts are read against this registry's records.
Result<InstructionContext> assemble_instruction_context(const PromptFacts& prompt, const InstructionRegistry& registry,
                                                        const ContextBudgets& budgets,
                                                        const std::optional<SemanticQuery>& semantic);

// The system text with every selected instruction of at least `min_trust`.
Result<std::string> render_system_context(const InstructionContext& context, InstructionTrust min_trust);

// Renders with every instruction and hashes it, covering the image scope prompt when given.
// Only for contexts assembled within the total budget of 1500, whose rendering cannot fail.
TurnContextReport seal_turn_context(InstructionContext context, const std::optional<std::string>& image_scope_prompt);

OrderedJson route_json(const ModelRoute& route);
OrderedJson turn_context_report_json(const TurnContextReport& report);

std::string escape_markup(std::string_view text);
std::string_view fmt_instruction_trust(InstructionTrust trust);
std::string_view fmt_model_role(model::ModelRole role);

}  // namespace zorvik::context
