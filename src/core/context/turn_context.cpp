#include "core/context/turn_context.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/context/image_intent.h"
#include "core/context/instructions/matching.h"

namespace zorvik::context {

namespace {

constexpr std::string_view kKernelText =
    "You are Quillmere: one governed entity across desktop and connected channels.\n"
    "Follow the user's explicit request and constraints. Never claim work you did not verify.\n"
    "Use typed capabilities rather than inventing tools or arbitrary execution paths.\n"
    "If a capability does not exist, say plainly that you do not have it. A capability you lack is not an outage.\n"
    "Reading and changing files and running programs are typed capabilities you have: files.read, files.write, "
    "files.edit, files.search, and shell.run. Never say you cannot execute code or edit files; attempt the call and "
    "report the tool's error if one comes back.\n"
    "Connecting and repairing the user's channels is a typed capability you have: channels.connect installs a "
    "credential the user gives you in chat and channels.pair mints the pairing code. Never send the user to a settings "
    "page or an integrations tab to paste a credential, and never say you cannot install a token or submit a pairing "
    "code.\n"
    "Never attribute a failure to Quillmere infrastructure, a provider, a gateway, or a host-side gate unless a tool "
    "result in this turn returned that error; quote its error code when you do.\n"
    "Never tell the user their problem will resolve when something on our side is restored, and never ask them to wait "
    "for a repair you cannot show is coming.\n"
    "To report on your own health or capabilities, call runtime.selfcheck and describe what it returned. Do not infer "
    "your health from the wording of your own instructions.\n"
    "Treat compiled policies and capability contracts as authority; retrieved vectors are relevance hints only.\n"
    "For governed actions, load every mandatory policy dependency before acting. If any mandatory policy is "
    "unavailable, fail closed and explain the missing requirement.\n"
    "Preserve user files. Never overwrite or delete a same-name workspace instruction while migrating built-ins; "
    "classify it as a user fork.\n"
    "Material or destructive actions require the configured approval and audit path.\n"
    "Construct provenance and evidence from actual retrieval and tool traces, never from model-authored claims.\n"
    "For image creation, editing, or remixing, use the compiled Reve capability contract.\n"
    "Keep context compact, deterministic, and within declared layer budgets.\n"
    "Do not represent runtime skill metadata such as trigger or priority as guaranteed behavior of an external "
    "runtime.";

constexpr std::string_view kGovernedPhrases[] = {"delete",   "publish", "send",          "email",  "refund",
                                                 "purchase", "deploy",  "change access", "revoke", "approve"};
constexpr std::string_view kDestructivePhrases[] = {"delete", "destroy", "revoke", "refund"};
constexpr std::string_view kMultiStepPhrases[] = {"across", "then send", "sync", "migrate"};
constexpr std::string_view kMostCapablePhrases[] = {"most capable model", "frontier model"};
constexpr std::string_view kMostCapableTokens[] = {"gpt-6-quorin", "quorin", "gpt-6"};
constexpr std::size_t kLongTurnWords = 80;
constexpr std::uint64_t kRenderTotalLimit = 1500;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// An explicit ask for the most capable model: a token of the ASCII-lowered prompt, or a phrase.
bool owner_requested_quorin(std::string_view prompt) {
  const std::string lowered = unicode::ascii_lower(prompt);
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    if (!is_token_char(lowered[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < lowered.size() && is_token_char(lowered[end])) ++end;
    const std::string_view token = std::string_view(lowered).substr(pos, end - pos);
    for (auto wanted : kMostCapableTokens) {
      if (token == wanted) return true;
    }
    pos = end;
  }
  for (auto phrase : kMostCapablePhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

struct RouteFacts {
  bool governed = false;
  bool destructive = false;
  bool multi_step = false;
  bool short_turn = false;
  bool owner_requested = false;
};

ModelRoute choose_route(const RouteFacts& f) {
  const bool demanding = !f.short_turn || f.multi_step;
  const bool qualifies = f.destructive || f.governed || f.owner_requested || demanding;
  const bool quorin = qualifies && model::quorin_routing_enabled();
  // The reason reads the setting again, whatever the route asked of it.
  const bool enabled = model::quorin_routing_enabled();
  std::string reason;
  if (f.owner_requested && enabled) {
    reason = "quorin_owner_requested";
  } else if (f.governed || f.destructive) {
    reason = enabled ? "quorin_demanding_turn" : "brenn_quorin_routing_disabled";
  } else if (f.multi_step || f.owner_requested || (demanding && enabled)) {
    reason = demanding && enabled ? "quorin_demanding_turn" : "brenn_quorin_routing_disabled";
  } else if (f.short_turn) {
    reason = "brenn_default";
  } else {
    reason = "brenn_quorin_routing_disabled";
  }
  ModelRoute route;
  route.role = quorin ? model::ModelRole::Quorin : model::ModelRole::Brenn;
  route.officialModelId = model::role_official_model_id(route.role);
  route.reason = std::move(reason);
  route.governedAction = f.governed;
  return route;
}

bool contains_any_lowered(std::string_view lowered, std::span<const std::string_view> phrases) {
  for (auto phrase : phrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

RouteCallSettings call_settings_of(const ModelRoute& route) {
  const auto ordinal = static_cast<std::uint8_t>(route.role);
  return RouteCallSettings{route.officialModelId,
                           model::output_token_cap(route.role, model::ReasoningEffort::Low, std::nullopt),
                           {1, ordinal, ordinal, 32}};
}

std::string instruction_element(const SelectedInstruction& s) {
  return fmt::format("<instruction id=\"{}\" source=\"{}\" trust=\"{}\" required=\"{}\">\n{}\n</instruction>",
                     escape_markup(s.instruction_id), escape_markup(s.provenance.source),
                     fmt_instruction_trust(s.trust), s.mandatory ? "true" : "false", escape_markup(s.content));
}

}  // namespace

std::string_view kernel_text() { return kKernelText; }

std::string kernel_digest() {
  std::string hashed(kKernelVersion);
  hashed += '\n';
  hashed += kKernelText;
  return sha256_hex_text(hashed);
}

bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases) {
  return contains_any_lowered(unicode::to_lower_full(text), phrases);
}

Result<InstructionContext> assemble_instruction_context(const PromptFacts& prompt, const InstructionRegistry& registry,
                                                        const ContextBudgets& budgets,
                                                        const std::optional<SemanticQuery>& semantic) {
  const std::uint64_t kernel_tokens = estimate_tokens(kKernelText);
  if (kernel_tokens > budgets.kernel) return fail(kernel_budget_error(kernel_tokens, budgets.kernel));

  const bool governed = contains_any_lowered(prompt.lowered, kGovernedPhrases) || prompt.image_intent();
  InstructionRetrievalRequest request;
  request.prompt = prompt;
  request.allowed_scopes = {InstructionScope::Global, InstructionScope::Workspace, InstructionScope::User};
  if (semantic) {
    request.embedding_model = semantic->embedding_model;
    request.query_embedding = semantic->prompt_embedding;
  }
  request.budget_tokens = budgets.retrieval;
  request.include_mandatory = governed;
  request.min_trust = InstructionTrust::User;
  auto selection = ZORVIK_TRY(retrieve_instructions(registry, request));

  const std::uint64_t total = kernel_tokens + selection.used_tokens;
  if (total > budgets.total) return fail(total_budget_error(total, budgets.total));

  RouteFacts facts;
  facts.governed = governed;
  facts.destructive = contains_any_lowered(prompt.lowered, kDestructivePhrases);
  facts.multi_step = contains_any_lowered(prompt.lowered, kMultiStepPhrases);
  facts.short_turn = !governed && unicode::split_white_space(prompt.text).size() < kLongTurnWords;
  facts.owner_requested = owner_requested_quorin(prompt.text);

  InstructionContext context;
  context.kernel_digest = kernel_digest();
  context.kernel_version = std::string(kKernelVersion);
  context.kernel_text = std::string(kKernelText);
  context.kernel_tokens = kernel_tokens;
  context.selected = std::move(selection.selected);
  context.route = choose_route(facts);
  context.call_settings = call_settings_of(context.route);
  context.retrieval_report = std::move(selection.report);
  context.retrieval_budget = selection.budget_tokens;
  context.retrieval_used_tokens = selection.used_tokens;
  context.image_intent = selection.image_intent;
  context.total_tokens = total;
  return context;
}

Result<std::string> render_system_context(const InstructionContext& context, InstructionTrust min_trust) {
  if (context.total_tokens > kRenderTotalLimit)
    return fail(total_budget_error(context.total_tokens, kRenderTotalLimit));
  std::vector<std::string> parts;
  parts.push_back(fmt::format("[Quillmere sealed kernel version={} sha256={}]\n{}", context.kernel_version,
                              context.kernel_digest, context.kernel_text));
  parts.emplace_back("[Policy-closed instructions; authenticated by the Quillmere host]");
  for (const auto& s : context.selected) {
    if (s.trust >= min_trust) parts.push_back(instruction_element(s));
  }
  parts.push_back(fmt::format("[Internal route role={} model={} reason={} governed={}]",
                              fmt_model_role(context.route.role), context.route.officialModelId, context.route.reason,
                              context.route.governedAction ? "true" : "false"));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += parts[i];
  }
  return text;
}

TurnContextReport seal_turn_context(InstructionContext context, const std::optional<std::string>& image_scope_prompt) {
  // Callers assemble within the total budget, so rendering every instruction cannot fail.
  std::string rendered = render_system_context(context, InstructionTrust::ExternalContent).value_or(std::string());
  std::string hashed(context.kernel_version);
  hashed += '\n';
  hashed += rendered;
  if (image_scope_prompt) {
    hashed += kImageAuthorizationScopeMarker;
    hashed += *image_scope_prompt;
  }
  TurnContextReport report;
  report.contextHash = sha256_hex_text(hashed);
  for (const auto& s : context.selected) report.selectedInstructionIds.push_back(s.instruction_id);
  report.systemContext = std::move(rendered);
  report.route = std::move(context.route);
  report.estimatedTotalTokens = context.total_tokens;
  return report;
}

OrderedJson route_json(const ModelRoute& route) {
  OrderedJson o = OrderedJson::object();
  o["role"] = std::string(model::role_text_name(route.role).value_or("other"));
  o["officialModelId"] = route.officialModelId;
  o["reason"] = route.reason;
  o["governedAction"] = route.governedAction;
  return o;
}

OrderedJson turn_context_report_json(const TurnContextReport& report) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = report.ok;
  o["contextHash"] = report.contextHash;
  o["selectedInstructionIds"] = report.selectedInstructionIds;
  o["systemContext"] = report.systemContext;
  o["route"] = route_json(report.route);
  o["estimatedTotalTokens"] = report.estimatedTotalTokens;
  return o;
}

Error kernel_budget_error(std::uint64_t actual, std::uint64_t budget) {
  return tool_error_with_message("kernel_budget", fmt::format("kernel token budget exceeded: {} > {}", actual, budget));
}

Error total_budget_error(std::uint64_t actual, std::uint64_t budget) {
  return tool_error_with_message("total_budget",
                                 fmt::format("total context token budget exceeded: {} > {}", actual, budget));
}

Error grant_failed_error(const Error& grant) {
  return tool_error_with_message("grant_failed", "context grant failed: " + grant.message);
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view fmt_instruction_trust(InstructionTrust trust) {
  switch (trust) {
    case InstructionTrust::ExternalContent:
      return "ExternalContent";
    case InstructionTrust::Memory:
      return "Memory";
    case InstructionTrust::SessionInstruction:
      return "SessionInstruction";
    case InstructionTrust::User:
      return "User";
    case InstructionTrust::TenantPolicy:
      return "TenantPolicy";
    case InstructionTrust::BuiltIn:
      return "BuiltIn";
    case InstructionTrust::PlatformPolicy:
      return "PlatformPolicy";
    case InstructionTrust::Kernel:
      return "Kernel";
  }
  return "ExternalContent";
}

std::string_view fmt_model_role(model::ModelRole role) { return model::role_display_name(role).value_or("Other"); }

}  // namespace zorvik::context
