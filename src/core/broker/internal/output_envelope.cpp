/*
 * Shrinks a tool's output towards the envelope limit, judges whether what is left can be
 * delivered, and undoes or digests the effect behind it. Trimming works in place on the JSON tree:
 * long texts are cut first, then lists lose entries from the end, and each cut leaves a notice
 * that later rounds recognise. Trimming can run out of things to cut, so the envelope check comes
 * after it and refuses what is still too large. handle_after_effect joins these steps, and it
 * binds the references and saves the rollback reference before the output is trimmed.
 */
#include "core/broker/internal/output_envelope.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "base/unicode.h"
#include "core/broker/internal/gate_checks.h"
#include "core/broker/internal/output_shape.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"

namespace zorvik::broker {

namespace {

// 15 bytes long: the ellipsis takes 3 in UTF-8 and the ASCII rest 12. trim_one_list tests for that
// length as a literal, so the two must change together.
constexpr std::string_view kMarkerStart = "\xE2\x80\xA6[truncated: ";  // "…[truncated: "
constexpr std::string_view kTextMarkerProbe = "\xE2\x80\xA6[truncated:";
// Fixed labels of the two bindings (18 and 17 bytes).
constexpr std::string_view kRollbackLabel = "rollback-reference";
constexpr std::string_view kStagingLabel = "staging-reference";
constexpr std::size_t kMaxKeysInDriftAudit = 32;
constexpr int kListPasses = 16;

// Measures the canonical form in bytes, the same measure bound_output_envelope applies to the
// limit.
std::size_t serialized_size(const Json& value) {
  auto text = canonical_json(value);
  // A text that is not well-formed UTF-8 cannot be written canonically; the envelope refuses it
  // later, and trimming measures the lenient form meanwhile.
  return text ? text->size() : json_text(value).size();
}

// Visits the value and, where `visit` says so, its children, in document order; without
// recursion, so a tool's output of any depth fits a fixed stack.
template <typename Visit>
void walk_in_order(Json& root, Visit visit) {
  // Holds pointers into the tree, so visit must not alter its structure; the callers pick a node
  // during the walk and change it afterwards.
  std::vector<Json*> pending{&root};
  std::vector<Json*> children;
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (!visit(*node) || !node->is_structured()) continue;
    children.clear();
    for (auto& child : *node) children.push_back(&child);
    // The stack pops from the back, so children go in reversed: for [a, b, c] the pushes are c, b,
    // a, and a is visited next.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

// ---- text phase ----

void find_longest_text(Json& output, Json*& chosen, std::size_t& chosen_bytes) {
  walk_in_order(output, [&](Json& node) {
    if (!node.is_string()) return true;
    const auto& text = node.get_ref<const std::string&>();
    // A text that already carries a notice is passed over, so each text is cut at most once and
    // the loop in truncate_tool_output ends. The strict comparison keeps the first of equally long
    // texts.
    if (text.size() > chosen_bytes && unicode::count_scalars(text) > 255 &&
        text.find(kTextMarkerProbe) == std::string::npos) {
      chosen = &node;
      chosen_bytes = text.size();
    }
    return false;
  });
}

// True when a text was cut.
bool cut_one_text(Json& output, std::size_t size) {
  Json* chosen = nullptr;
  std::size_t chosen_bytes = 0;
  find_longest_text(output, chosen, chosen_bytes);
  if (!chosen) return false;
  const std::string& text = chosen->get_ref<const std::string&>();
  const std::size_t chars = unicode::count_scalars(text);
  // size must exceed kOutputEnvelopeBytes, or the unsigned subtraction wraps. An output 1000 bytes
  // over gives a cut of 1128, where the extra 128 makes room for the notice; a text of 5000
  // scalars then keeps 3872.
  const std::size_t cut = size - kOutputEnvelopeBytes + 128;
  std::size_t keep = chars > cut ? chars - cut : 0;
  // A text shorter than the cut still keeps its first 128 scalars; the caller measures again and
  // may go on to another text.
  keep = std::max<std::size_t>(keep, 128);
  if (keep >= chars) return false;
  // Built as a separate string first, because text refers to the very value that is overwritten
  // below.
  std::string trimmed(unicode::take_scalars(text, keep));
  trimmed += fmt::format("\n{}{} more characters. Re-read a window with offset and limit, or narrow the request.]",
                         kMarkerStart, chars - keep);
  *chosen = std::move(trimmed);
  return true;
}

// ---- list phase ----

// The first array longer than every array before it, its own elements not searched.
void find_longest_list(Json& output, Json*& chosen) {
  walk_in_order(output, [&](Json& node) {
    if (node.is_array() && (!chosen || node.size() > chosen->size())) {
      chosen = &node;
      return false;
    }
    return true;
  });
}

// The caller must have checked that the text starts with kMarkerStart. A notice that goes on with
// "12 more entries omitted" gives 12; no digits, or another character before the first white
// space, gives 0.
std::uint64_t marker_count(std::string_view text) {
  text.remove_prefix(kMarkerStart.size());
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') break;
    // The bound leaves room for one more digit, so value * 10 + 9 cannot overflow; a larger number
    // counts as 0.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  return digits ? value : 0;
}

// False when the list phase is over.
bool trim_one_list(Json& output, std::size_t size) {
  Json* list = nullptr;
  find_longest_list(output, list);
  if (!list || list->size() < 2) return false;
  std::uint64_t earlier = 0;
  const Json& last = list->back();
  // A notice left by an earlier pass is taken off and its number carried over, so the list ends in
  // a single notice with the full total.
  if (last.is_string() && last.get_ref<const std::string&>().size() >= 15 &&
      last.get_ref<const std::string&>().starts_with(kMarkerStart)) {
    earlier = marker_count(last.get_ref<const std::string&>());
    list->erase(list->size() - 1);
    if (list->empty()) return false;
  }
  const std::size_t count = list->size();
  const std::size_t excess = size - kOutputEnvelopeBytes;
  const std::size_t average = std::max<std::size_t>(serialized_size(*list) / count, 1);
  // With 1000 bytes of excess and 50 entries serialized in 5000 bytes, the average is 100, so 10 +
  // 5 + 1 = 16 entries go and 34 stay. The added tenth and the one allow for entries of uneven
  // size, and the cap of count - 1 keeps at least one entry. If an earlier notice said 20, the new
  // one says 36.
  const std::size_t remove = std::min(excess / average + count / 10 + 1, count - 1);
  for (std::size_t i = 0; i < remove; ++i) list->erase(list->size() - 1);
  list->push_back(fmt::format("{}{} more entries omitted. Narrow the request.]", kMarkerStart, remove + earlier));
  return true;
}

// Engages the halt first, since an effect that had to be undone may still be in place.
Error rollback_failure(std::string_view what, const Error& rollback) {
  foundation::engage_input_halt("halt engaged", false);
  return tool_error_new("rollback_recovery_failed", fmt::format("{}{}", what, rollback.code));
}

}  // namespace

Json truncate_tool_output(Json output) {
  // Lists are touched only when no text is left to cut and the output is still too large.
  for (std::size_t size = serialized_size(output); size > kOutputEnvelopeBytes; size = serialized_size(output))
    if (!cut_one_text(output, size)) break;
  // The limit is needed because a list of one entry and its notice can be rewritten unchanged,
  // which still counts as a trim.
  for (int pass = 0; pass < kListPasses; ++pass) {
    const std::size_t size = serialized_size(output);
    if (size <= kOutputEnvelopeBytes || !trim_one_list(output, size)) break;
  }
  return output;
}

// An error refuses the output, while a value of false means a shape mismatch that is still
// delivered. Callers must not take false for a refusal.
Result<bool> bound_output_envelope(std::string_view tenant_id, const LocalToolDefinition& entry, const Json& output) {
  if (!output.is_object())
    return fail(host_defect_error("output_envelope", fmt::format("{} produced a non-object output", entry.name)));
  auto text = canonical_json(output);
  if (!text) return fail(host_defect_error("output_envelope", text.error().message));
  if (text->size() > kOutputEnvelopeBytes)
    return fail(tool_error_new(
        "output_too_large",
        fmt::format("local tool output exceeds {} bytes and could not be trimmed. Narrow the request: read a window "
                    "with offset and limit, list a deeper path, or filter the query.",
                    kOutputEnvelopeBytes)));
  const bool matches = check_tool_output_shape(entry.name, output);
  if (!matches) {
    Json keys = Json::array();
    for (const auto& item : output.items()) {
      // Only key names go into the audit event, not values, and their number is capped however
      // many the output has.
      if (keys.size() == kMaxKeysInDriftAudit) break;
      keys.push_back(item.key());
    }
    // The output is delivered whether or not the log takes the warning.
    static_cast<void>(foundation::append_audit_event(foundation::AuditEvent{
        .kind = "agent.tool.output_shape_drift",
        .severity = "warn",
        .summary =
            fmt::format("{} returned an output whose shape the validator did not expect; delivered anyway", entry.name),
        .surface = "broker",
        .tenantId = std::string(tenant_id),
        .details = Json{{"toolName", entry.name}, {"keys", std::move(keys)}},
    }));
  }
  return matches;
}

bool effect_kept_halt(const LocalToolDefinition& tool, const Json& output) {
  if (!tool.traits.moves_emergency_stop || !output.is_object()) return false;
  const auto phase = output.find("phase");
  const auto released = output.find("globalHaltReleased");
  // Only an explicit false counts: a tool that released the halt, or whose output lacks the field,
  // is not exempt.
  return phase != output.end() && *phase == "committed" && released != output.end() && released->is_boolean() &&
         !released->get<bool>();
}

Result<void> roll_back_output_effect(const Json& output, const RollbackExecutionScope* scope,
                                     const toolkit::ToolSpec* spec) {
  if (!output.is_object()) return {};
  const auto reference = output.find("rollbackReference");
  // Nothing to undo counts as success, so a caller cannot conclude from it that an effect was
  // reversed.
  if (reference == output.end() || !reference->is_string()) return {};
  if (!scope)
    return fail(
        tool_error_new("rollback_scope_unavailable", "rollback-bearing output had no host-derived execution scope"));
  if (!spec || !spec->roll_back)
    return fail(tool_error_new("rollback_unavailable", "rollback-bearing output came from a tool without an undo"));
  return spec->roll_back(output, *scope);
}

Result<std::string> serialize_rollback_binding(const foundation::SessionDigestKey& key,
                                               const std::optional<std::string>& previous,
                                               std::string_view reference_digest) {
  CanonicalJsonWriter writer;
  writer.begin_array();
  // The hashed array is [previous or null, label, reference digest]. Writing null for a missing
  // digest keeps the positions fixed, and passing an earlier result as previous chains the
  // bindings.
  previous ? writer.text(*previous) : writer.null();
  writer.text(kRollbackLabel).text(reference_digest).end_array();
  auto bytes = std::move(writer).finish();
  if (!bytes) return fail(tool_error_new("serialization_failed", bytes.error().message));
  return foundation::keyed_digest_hex(key, *bytes);
}

Result<std::string> serialize_staging_binding(const foundation::SessionDigestKey& key,
                                              const std::optional<std::string>& previous,
                                              std::string_view reference_digest, std::uint64_t change_count) {
  CanonicalJsonWriter writer;
  writer.begin_array();
  previous ? writer.text(*previous) : writer.null();
  // The label and the count set this array apart from a rollback binding over the same reference
  // digest. After a rollback binding R, an output with three changes hashes [R, label, digest, 3].
  writer.text(kStagingLabel).text(reference_digest).u64(change_count).end_array();
  auto bytes = std::move(writer).finish();
  if (!bytes) return fail(tool_error_new("serialization_failed", bytes.error().message));
  return foundation::keyed_digest_hex(key, *bytes);
}

Result<AfterEffectOutcome> handle_after_effect(AfterEffectInput input, Json output) {
  const LocalToolDefinition& entry = *input.entry;
  const foundation::SessionDigestKey& key = *input.key;
  // A failed admission undoes the effect and hands back the admission's own error. If the tool
  // kept the halt on purpose, the output goes on through the normal steps instead.
  if (!input.admission && !effect_kept_halt(entry, output)) {
    if (auto undone = roll_back_output_effect(output, input.scope, input.spec); !undone)
      return fail(rollback_failure("halted effect could not be rolled back safely: ", undone.error()));
    return fail(input.admission.error());
  }

  AfterEffectOutcome outcome;
  outcome.host_facts_digest = std::move(input.host_facts_digest);
  if (output.is_object()) {
    if (const auto it = output.find("rollbackReference"); it != output.end() && it->is_string()) {
      // Each binding takes the current host_facts_digest as its previous value and then replaces
      // it, rollback first, the same order as in the dispatch's own closing.
      auto bound = ZORVIK_TRY(serialize_rollback_binding(
          key, outcome.host_facts_digest, foundation::keyed_digest_hex(key, it->get_ref<const std::string&>())));
      outcome.host_facts_digest = std::move(bound);
    }
    if (const auto it = output.find("stagingReference"); it != output.end() && it->is_string()) {
      const auto changes = output.find("changes");
      const std::uint64_t count = changes != output.end() && changes->is_array() ? changes->size() : 0;
      auto bound = ZORVIK_TRY(serialize_staging_binding(
          key, outcome.host_facts_digest, foundation::keyed_digest_hex(key, it->get_ref<const std::string&>()), count));
      outcome.host_facts_digest = std::move(bound);
    }
  }

  // The rollback needs the untrimmed reference, so it is read from the output before trimming.
  const Json untrimmed_reference = output.is_object() && output.contains("rollbackReference")
                                       ? Json{{"rollbackReference", output["rollbackReference"]}}
                                       : Json::object();
  outcome.output = truncate_tool_output(std::move(output));
  auto shape = bound_output_envelope(input.tenant_id, entry, outcome.output);
  if (!shape) {
    // A reference that is not a string was copied as it stood, and the rollback treats it as
    // nothing to undo.
    if (auto undone = roll_back_output_effect(untrimmed_reference, input.scope, input.spec); !undone)
      return fail(rollback_failure("invalid output could not be rolled back safely: ", undone.error()));
    return fail(shape.error());
  }
  outcome.shape_matches = *shape;
  // Taken after trimming, so the digest matches the output that is returned with it.
  outcome.output_digest = ZORVIK_TRY(canonical_digest(key, outcome.output));
  return outcome;
}

std::string shorten_text(std::string_view text, std::size_t max_chars) {
  // The limit counts scalars, not bytes, and the ellipsis comes on top: with a limit of 300, a
  // text of 301 scalars yields 300 and the ellipsis.
  if (unicode::count_scalars(text) <= max_chars) return std::string(text);
  return std::string(unicode::take_scalars(text, max_chars)) + "\xE2\x80\xA6";
}

std::string summary_path_argument(const LocalToolInvocation& invocation, std::string_view argument) {
  // Borrows from the literal or from the invocation's arguments; shorten_text makes the copy that
  // is returned. A missing or non-string argument keeps the placeholder.
  std::string_view path = "an unnamed path";
  if (invocation.args.is_object()) {
    const auto it = invocation.args.find(argument);
    if (it != invocation.args.end() && it->is_string()) path = it->get_ref<const std::string&>();
  }
  return shorten_text(path, 300);
}

std::optional<std::string> targeting_suffix(const std::optional<std::string>& target) {
  if (!target) return std::nullopt;
  // The leading space lets the suffix be appended directly to a sentence. The target is neither
  // escaped nor shortened here.
  return fmt::format(" targeting '{}'", *target);
}

}  // namespace zorvik::broker
