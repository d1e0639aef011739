/*
 * Takes one turn from admission to its committed run. Authority, request authorization and its
 * audit come first, then the instruction context and the accepted record; a failure in any of
 * these returns directly. After the record is committed, run_committed_turn takes over with the
 * turn-end context and a callback that starts the loop. The default renewal and that callback
 * refer to locals of the function here, which therefore must stay alive until run_committed_turn
 * returns.
 */
#include "core/engine/turn_entry.h"

#include <utility>

#include "base/clock.h"

#include "core/engine/commitment.h"
#include "core/engine/instruction_context.h"
#include "core/engine/turn_prompt.h"

namespace zorvik::engine {

Result<TurnResult> execute_agent_session_turn(AgentSessionTurn turn, const TurnLoopServices& services) {
  const auto started = std::chrono::steady_clock::now();
  if (turn.pin_mismatch) {
    return std::unexpected(
        turn_refusal_new("runtime_backend_mismatch", "Refusing AgentSession execution for a differently pinned turn."));
  }
  if (turn.injected_client) {
    return std::unexpected(
        turn_refusal_new("authority_unavailable", "Injected model clients are not supported outside tests."));
  }
  // Stands in when the caller gave no signal, so the code below can use a reference throughout.
  // The turn-end context keeps its address.
  StopSignal no_stop;
  StopSignal& stop = turn.stop ? *turn.stop : no_stop;
  const auto authority_deadline =
      platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(turn.limits.authority_time_limit);

  auto acquired = acquire_turn_authority(authority_deadline, stop, std::move(turn.account_read));
  if (!acquired) return fail(acquired.error().error);
  TurnAuthority authority = std::move(*acquired);

  // Assembled once: a failure is not a refusal here, the committed turn ends with it.
  auto prompt = assemble_turn_prompt(turn.prompt);
  const auto authorized = authorize_turn_request(authority, turn.provenance, turn.turn_id, turn.prompt, now_unix_ms());
  ZORVIK_TRY(audit_turn_authorization(authority, turn.provenance, turn.turn_id, authorized));

  // A prompt that failed to assemble still gets a context, built from the fixed rejected text. The
  // failure itself travels on inside `prompt` to the committed turn.
  const std::string context_text = prompt ? prompt->message : std::string(kRejectedContextText);
  TurnInstructionContext context =
      build_turn_instruction_context(context_text, authority.credentials ? &*authority.credentials : nullptr);
  const auto ceiling = turn_deadline(context, turn.limits);

  AcceptedInputs admitted;
  admitted.turn_id = turn.turn_id;
  admitted.session_id = turn.session_id;
  admitted.prompt = turn.prompt;
  admitted.accepted_context = context.accepted_text;
  admitted.tenant_id = authority.scope.tenant_id;
  admitted.actor_id = authority.scope.actor_id;
  admitted.device_id = authority.scope.device_id;
  admitted.session_assertion_sha256 = authority.scope.session_assertion_sha256;
  admitted.authority_expires_at_ms = authority.scope.expires_at_ms;
  admitted.compute_deadline = turn.limits.compute_deadline;
  admitted.max_successful_model_phases = turn.limits.max_successful_model_phases;
  admitted.max_model_calls = turn.limits.max_model_calls;
  auto committed = ZORVIK_TRY(commit_accepted_turn(admitted));

  TurnEndContext end;
  end.privacy_key = authority.privacy_key;
  end.stop = &stop;
  end.seal_before_commit = turn.seal_before_commit;
  end.started = started;

  std::optional<SecretString> credentials = std::move(authority.credentials);
  // Moving from an optional leaves it engaged with a moved-from value, so it is reset to make the
  // authority plainly hold no credentials.
  authority.credentials.reset();
  // The last member is the sub-agent run when there is one, otherwise the job id of the
  // provenance.
  CommittedTurnInputs inputs{std::move(prompt), std::move(context), std::move(credentials),
                             turn.sub_agent_run ? turn.sub_agent_run : turn.provenance.job_id};

  // A copy, so that filling in the default renewal leaves the caller's services unchanged. A
  // renewal supplied by the caller is kept.
  TurnLoopServices bound = services;
  if (!bound.renew) {
    bound.renew = [&](TurnAuthority& held, std::string_view reason, std::uint32_t calls) {
      const RenewalRequest request{turn.limits, turn.provenance, turn.prompt, turn.turn_id, reason, calls};
      return renew_turn_authority(held, request, stop);
    };
  }
  // Runs when run_committed_turn calls it with the hand-off, whose client must not be null. The
  // ceiling was computed before the commit and is not extended here.
  const TurnLoop loop = [&](TurnHandOff& hand_off) {
    TurnLoopInputs in{turn.turn_id,
                      turn.session_id,
                      hand_off.prompt,
                      hand_off.rendered_context,
                      turn.limits,
                      ceiling,
                      authority,
                      hand_off.role,
                      *hand_off.client,
                      hand_off.manifest,
                      stop,
                      hand_off.log,
                      bound,
                      turn.provenance.current_owner_message,
                      turn.provenance.chat_id};
    return run_turn_loop(in);
  };
  return run_committed_turn(std::move(committed), std::move(inputs), end, loop);
}

}  // namespace zorvik::engine
