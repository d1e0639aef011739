#include "core/context/turn_context_report.h"

#include "core/archivon/embeddings.h"
#include "core/context/context_grants.h"
#include "core/context/instructions/embeddings.h"

namespace zorvik::context {

namespace {

// Brings the stored embeddings up to date and embeds the prompt. None when there is no
// bearer token or proxy, or the prompt's request fails: retrieval then runs without it.
Result<std::optional<SemanticQuery>> semantic_query_for(const PromptFacts& prompt, InstructionRegistry& registry) {
  if (!prompt.aliases.empty()) return std::nullopt;
  auto bearer = archivon::read_tenant_bearer();
  if (!bearer) return std::nullopt;
  auto base = archivon::embedding_proxy_base_url();
  if (!base) return std::nullopt;  // nothing can be sent anywhere
  if (auto stored = embed_missing_instructions(registry, *base, *bearer); !stored)
    return std::unexpected(std::move(stored.error()));
  auto vector = archivon::request_chunk_embeddings(*base, *bearer, kInstructionEmbeddingModel, prompt.text);
  if (!vector || vector->empty()) return std::nullopt;  // an empty vector ranks nothing
  return SemanticQuery{std::string(kInstructionEmbeddingModel), std::move(*vector)};
}

// Seals an assembled context in "external-retrieval" mode and writes the image grant its prompt
// asks for.
Result<TurnContextReport> seal_external_retrieval(InstructionContext context, const PromptFacts& facts) {
  context.mode = "external-retrieval";
  std::optional<std::string> scope;
  if (facts.image_action) scope = facts.text;
  TurnContextReport report = seal_turn_context(std::move(context), scope);
  if (facts.image_action) {
    if (auto written = context::write_context_grant(report.contextHash, *facts.image_action); !written)
      return fail(grant_failed_error(written.error()));
  }
  return report;
}

}  // namespace

Result<TurnContextReport> build_turn_context_report(std::string_view prompt) {
  auto registry = open_instruction_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  const PromptFacts facts = read_prompt_facts(prompt, registry->records);
  auto semantic = semantic_query_for(facts, *registry);
  if (!semantic) return std::unexpected(std::move(semantic.error()));
  auto context = assemble_instruction_context(facts, *registry, ContextBudgets{}, *semantic);
  if (!context) return std::unexpected(std::move(context.error()));
  return seal_external_retrieval(std::move(*context), facts);
}

Result<InstructionContext> build_desktop_instruction_context(std::string_view text) {
  auto registry = open_instruction_registry();
  if (!registry) return fail(registry.error());
  const PromptFacts facts = read_prompt_facts(text, registry->records);
  return assemble_instruction_context(facts, *registry, ContextBudgets{600, 900, 1500}, std::nullopt);
}

Result<TurnContextReport> build_external_retrieval_context(std::string_view goal) {
  auto registry = open_instruction_registry();
  if (!registry) return fail(registry.error());
  const PromptFacts facts = read_prompt_facts(goal, registry->records);
  auto context = assemble_instruction_context(facts, *registry, ContextBudgets{600, 900, 1500}, std::nullopt);
  if (!context) return fail(context.error());
  return seal_external_retrieval(std::move(*context), facts);
}

}  // namespace zorvik::context
