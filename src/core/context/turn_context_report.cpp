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
  ZORVIK_TRY(embed_missing_instructions(registry, *base, *bearer));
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
  auto registry = ZORVIK_TRY(open_instruction_registry());
  const PromptFacts facts = read_prompt_facts(prompt, registry.records);
  auto semantic = ZORVIK_TRY(semantic_query_for(facts, registry));
  auto context = ZORVIK_TRY(assemble_instruction_context(facts, registry, ContextBudgets{}, semantic));
  return seal_external_retrieval(std::move(context), facts);
}

Result<InstructionContext> build_desktop_instruction_context(std::string_view text) {
  auto registry = ZORVIK_TRY(open_instruction_registry());
  const PromptFacts facts = read_prompt_facts(text, registry.records);
  return assemble_instruction_context(facts, registry, ContextBudgets{600, 900, 1500}, std::nullopt);
}

Result<TurnContextReport> build_external_retrieval_context(std::string_view goal) {
  auto registry = ZORVIK_TRY(open_instruction_registry());
  const PromptFacts facts = read_prompt_facts(goal, registry.records);
  auto context =
      ZORVIK_TRY(assemble_instruction_context(facts, registry, ContextBudgets{600, 900, 1500}, std::nullopt));
  return seal_external_retrieval(std::move(context), facts);
}

}  // namespace zorvik::context
