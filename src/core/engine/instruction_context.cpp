/*
 * Builds the instruction text for a turn and records either that text or the reason there is none.
 * The outer stage runs the semantic build on the blocking pool, and that build may in turn wait on
 * a second pool task for the query embedding. If the outer task yields no value, a lexical build
 * runs on the calling thread instead. The result is then rendered and checked against its bounds,
 * and failures are carried in the returned stage rather than ending the turn.
 */
#include "core/engine/instruction_context.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/archivon/embeddings.h"
#include "core/context/instructions/embeddings.h"
#include "core/context/instructions/registry.h"
#include "core/context/prompt_facts.h"
#include "core/context/turn_context_report.h"
#include "core/foundation/service_config.h"
#include "platform/runtime.h"

namespace zorvik::engine {

namespace {

TurnFailure context_invalid() {
  return turn_failure_new("context_invalid", "The bounded Kelvar host context could not be constructed.");
}

Error context_stopped() { return Error{"cancelled", "the instruction context build was abandoned"}; }

// A missing base URL, a timeout, a stop, a failed request and an empty vector all come back as
// nullopt, so the caller simply goes on without a semantic query. The task shares ownership of the
// bearer and copies the text, because it may still be running after this wait has ended.
std::optional<context::SemanticQuery> query_embedding(std::string_view text, const SecretString& credential,
                                                      std::stop_token stop) {
  auto base = archivon::embedding_proxy_base_url();
  if (!base) return std::nullopt;
  auto bearer = std::make_shared<SecretString>(std::string(credential.view()));
  auto embedding = platform::run_blocking_until<Result<std::vector<float>>>(
      "turn-query-embedding",
      [bearer, base = *base, text = std::string(text)](std::stop_token task_stop) {
        return archivon::request_chunk_embeddings(base, *bearer, context::kInstructionEmbeddingModel, text, task_stop);
      },
      platform::Clock::now() + kQueryEmbeddingLimit, stop);
  // The order matters: the value may be read only once the end is known to be `value`, and the
  // vector only once the Result holds one.
  if (embedding.end != platform::BlockingEnd::value || !*embedding.value || (*embedding.value)->empty())
    return std::nullopt;
  return context::SemanticQuery{std::string(context::kInstructionEmbeddingModel), std::move(**embedding.value)};
}

}  // namespace

Result<context::InstructionContext> build_semantic_instruction_context(std::string_view text,
                                                                       const SecretString* credential,
                                                                       bool from_runtime, std::stop_token stop) {
  auto registry = ZORVIK_TRY(context::open_instruction_registry());
  const context::PromptFacts facts = context::read_prompt_facts(text, registry.records);
  std::optional<context::SemanticQuery> semantic;
  // A matched alias already picks out instructions, so no embedding is requested then.
  if (facts.aliases.empty() && credential != nullptr && !foundation::semantic_context_disabled()) {
    if (from_runtime) {
      (void)context::start_instruction_embedding_backfill(SecretString(std::string(credential->view())));
    }
    semantic = query_embedding(text, *credential, stop);
  }
  // A stopped embedding wait looks the same as a failed one, so the token is checked here;
  // otherwise an abandoned build would go on to assemble a context nobody is waiting for.
  if (stop.stop_requested()) return fail(context_stopped());
  return context::assemble_instruction_context(facts, registry, kTurnContextBudgets, semantic);
}

std::expected<std::string, TurnFailure> check_context_bound(const context::InstructionContext& context) {
  auto rendered = context::render_system_context(context, context::InstructionTrust::TenantPolicy);
  if (!rendered) {
    return std::unexpected(
        turn_failure_new("context_too_large", "The Kelvar context exceeded its existing token budget."));
  }
  // The limit is inclusive: 24576 bytes pass and 24577 fail. This counts bytes, not characters,
  // and is separate from the token budget enforced by the rendering above.
  if (rendered->size() > kRenderedContextByteLimit) {
    return std::unexpected(
        turn_failure_new("context_too_large", "The rendered Kelvar authority exceeded its byte bound."));
  }
  return std::move(*rendered);
}

std::optional<std::chrono::steady_clock::time_point> turn_deadline(const TurnInstructionContext& stage,
                                                                   const TurnLimits& limits) {
  if (!limits.compute_deadline) return std::nullopt;
  // Counted from the start of the stage, so time spent building the context uses up the turn's
  // allowance: with a 60 s limit and a 5 s build, 55 s remain.
  return stage.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limits.compute_deadline);
}

TurnInstructionContext build_turn_instruction_context(std::string_view text, const SecretString* credential) {
  // Taken before any work, since both the semantic limit and the turn's deadline are measured from
  // it.
  const auto started = std::chrono::steady_clock::now();
  // A null credential stays null, which makes the build skip the embedding. Otherwise the task
  // gets its own copy, as it can outlast the caller's.
  auto bearer = credential ? std::make_shared<SecretString>(std::string(credential->view())) : nullptr;
  // The build itself runs on the blocking pool; whether the turn runs on the shared runtime is
  // decided here, on the turn's own thread.
  const bool from_runtime = platform::on_shared_worker();
  auto semantic = platform::run_blocking_until<Result<context::InstructionContext>>(
      "turn-instruction-context",
      [bearer, from_runtime, text = std::string(text)](std::stop_token stop) {
        return build_semantic_instruction_context(text, bearer.get(), from_runtime, stop);
      },
      started + kSemanticContextLimit);
  // The lexical build replaces only a task that gave no value. A semantic build that returned an
  // error is kept as it is and leads to the invalid outcome below.
  Result<context::InstructionContext> built = semantic.end == platform::BlockingEnd::value
                                                  ? std::move(*semantic.value)
                                                  : context::build_desktop_instruction_context(text);

  // Starts out as the invalid case, so a failed build can return it untouched.
  TurnInstructionContext out{started, std::nullopt, std::unexpected(context_invalid()),
                             R"({"contextStatus":"invalid"})"};
  if (!built) return out;
  out.context = std::move(*built);
  out.outcome = check_context_bound(*out.context);
  if (out.outcome) {
    // Copied, not moved: `outcome` must keep the rendered text as well.
    out.accepted_text = *out.outcome;
  } else {
    out.accepted_text = R"({"contextStatus":"too_large"})";
  }
  return out;
}

}  // namespace zorvik::engine
