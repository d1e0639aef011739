/*
 * Turns the outcome of a committed turn into its terminal record and then into what the caller
 * receives. end_turn chooses between cancelled, failed and completed; the first two go through
 * finish_turn, which commits the record, audits a failure that is not a stop and builds the error.
 * Committing comes before reporting on each path, and when the commit fails the caller gets the
 * persistence error in place of the result or the original refusal.
 */
#include "core/engine/turn_end.h"

#include <utility>

#include "base/unicode.h"
#include "core/engine/active_turns.h"
#include "core/engine/audit_details.h"
#include "core/engine/evidence_records.h"
#include "core/engine/evidence_tasks.h"
#include "core/engine/turn_progress.h"
#include "core/foundation/audit.h"
#include "core/foundation/paths.h"

namespace zorvik::engine {

namespace {

StopPoll poll_stop(TurnEndContext& turn) { return turn.stop ? turn.stop->poll() : StopPoll::closed; }

TerminalInputs terminal_inputs(const TurnEndContext& turn, const ModelCallLog& log, TurnStatus status,
                               std::optional<std::string> error_code, std::optional<std::string> reply) {
  TerminalInputs in;
  in.evidence = turn.evidence;
  in.traces = log.traces;
  in.model_calls = log.model_calls;
  in.successful_phases = log.successful_phases;
  in.tool_calls_executed = log.tool_calls_executed;
  in.status = status;
  in.error_code = std::move(error_code);
  in.reply = std::move(reply);
  return in;
}

}  // namespace

Error terminal_persistence_failed(std::string_view kind) {
  return tool_error_with_details("terminal_turn_persistence_failed",
                                 "The AgentSession terminal outcome could not be durably signed.",
                                 Json{{"originalOutcomeKind", unicode::slugify_bounded(kind)}});
}

std::string normalize_audit_message(std::string_view text) {
  std::string replaced(text);
  if (auto home = foundation::home_dir()) {
    const std::string path = home->string();
    // A home path of one character, such as "/", is left alone, since otherwise each separator in
    // the text would become "~".
    if (unicode::count_scalars(path) > 1) {
      std::string out;
      std::size_t pos = 0;
      for (std::size_t hit; (hit = replaced.find(path, pos)) != std::string::npos; pos = hit + path.size()) {
        out.append(replaced, pos, hit - pos);
        out += '~';
      }
      out.append(replaced, pos);
      replaced = std::move(out);
    }
  }
  // The path is matched on raw bytes, so the text is made valid UTF-8 afterwards, before it is
  // split and cut by scalars. With home /home/u, "open  /home/u/a failed" becomes "open ~/a
  // failed".
  const std::string valid = unicode::to_valid_utf8(replaced);
  std::string joined;
  for (const auto piece : unicode::split_white_space(valid)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(unicode::take_scalars(joined, kAuditMessageChars));
}

Error finish_turn(const TurnFailure& given, TurnEndContext& turn, const ModelCallLog& log) {
  // Polled again because a stop may arrive after the caller's own check. From here on the record,
  // the audit choice and the returned error use `failure`, not `given`.
  const TurnFailure failure = poll_stop(turn) == StopPoll::stop_requested ? cancelled_turn_failure() : given;
  // Committed before the audit event is built, because the event reports whether the record was
  // persisted.
  const bool persisted =
      commit_terminal_record(terminal_inputs(turn, log, failure.status, failure.error.code, std::nullopt)).has_value();
  if (failure.status != TurnStatus::cancelled) {
    const std::string message = normalize_audit_message(failure.error.message);
    TurnFailedAudit event;
    event.turn_id = turn.evidence.turn_id;
    event.session_id = turn.evidence.session_id;
    event.status = failure.status;
    event.error_code = failure.error.code;
    event.message = message;
    event.terminal_record_persisted = persisted;
    foundation::AuditEvent audit;
    audit.kind = "agent.turn.failed";
    audit.severity = "warning";
    audit.summary = "Turn ended " + std::string(turn_status_name(failure.status)) + ": " +
                    unicode::slugify_bounded(failure.error.code);
    audit.surface = "agent";
    audit.tenantId = turn.evidence.tenant_id;
    audit.appVersion = std::string(kEvidenceAppVersion);
    audit.details = turn_failed_audit_details(turn.privacy_key, event);
    (void)foundation::append_audit_event(std::move(audit));  // a failed append does not change the outcome
  }
  if (!persisted) return terminal_persistence_failed(failure.error.code);
  return turn_refusal_new(failure.error.code, failure.error.message);
}

Result<TurnResult> end_turn(std::expected<TurnLoopResult, TurnFailure> loop, TurnEndContext& turn,
                            const ModelCallLog& log) {
  // Comes first so that each outcome drops the progress entry. The loop copied its steps and notes
  // into its result before returning, so a completed turn loses nothing.
  remove_turn_progress(turn.evidence.turn_id);
  if (poll_stop(turn) == StopPoll::stop_requested)
    return std::unexpected(finish_turn(cancelled_turn_failure(), turn, log));
  if (!loop) return std::unexpected(finish_turn(loop.error(), turn, log));
  if (turn.seal_before_commit) {
    StopSignal none;
    // seal needs a signal to refer to, so a turn without a receiver lends the local one. A true
    // value means the turn was cancelled; an error becomes a failure with its own terminal record.
    auto sealed = active_turns().seal(turn.evidence.turn_id, turn.stop ? *turn.stop : none);
    if (!sealed) {
      return std::unexpected(finish_turn(
          turn_failure_new("active_turn_commit_failed", "The active turn could not be sealed for terminal commit."),
          turn, log));
    }
    if (*sealed) return std::unexpected(finish_turn(cancelled_turn_failure(), turn, log));
  }
  // The reply is copied into the record here because it is moved into the result below. If the
  // commit fails the reply is not returned.
  if (!commit_terminal_record(terminal_inputs(turn, log, TurnStatus::completed, std::nullopt, loop->reply))) {
    return std::unexpected(terminal_persistence_failed("completed"));
  }
  TurnResult result;
  result.text = std::move(loop->reply);
  result.evidence = std::move(loop->receipt_entries);
  result.receipts = std::move(loop->call_entries);
  result.steps = std::move(loop->steps);
  result.notes = std::move(loop->notes);
  result.terminal_state = std::move(loop->terminal_state);
  result.session_id = turn.evidence.session_id;
  result.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - turn.started).count());
  return result;
}

}  // namespace zorvik::engine
