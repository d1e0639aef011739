/*
 * Turns the JSON text of a model phase into typed records, driven by small tables of field names,
 * kinds and allowed words. A reader parses the text, lets read_fields check its shape against a
 * table, and then picks the values by their position in that table. Those positions are plain
 * indexes in the readers, so a table and its reader have to change together. The answer functions
 * on top try the inside of a code fence when the plain text does not read, and the responder's one
 * also checks the text and the evidence.
 */
#include "core/engine/phase_outputs.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "base/unicode.h"

namespace zorvik::engine {

namespace {

// optional_text takes null as well as a string, and any skips the type test. Whether a field may
// be left out is a separate matter, held in Field::required.
enum class Kind { text, optional_text, array, any };

// An allowed list goes only with Kind::text, because check_value reads the value as a string as
// soon as the list is not empty.
struct Field {
  std::string_view name;
  bool required;
  Kind kind;
  std::span<const std::string_view> allowed = {};  // an enumeration when not empty
};

// The words stand in the order of the PlannerDisposition enumerators, since enum_index's position
// is cast straight to the enum. The same holds for kDecisions and ReflectorDecision.
constexpr std::array<std::string_view, 3> kDispositions = {"respond_without_tools", "requires_tools",
                                                           "requires_history"};
constexpr std::array<std::string_view, 3> kDecisions = {"respond", "replan", "stop"};

// In these tables the required fields come first. An array shorter than its table fills it from
// the front, so a required field behind an optional one would make the shortest permitted array
// fail as missing a field.
const std::array<Field, 2> kPlannerFields = {
    {{"disposition", true, Kind::text, kDispositions}, {"toolCalls", false, Kind::array}}};
const std::array<Field, 3> kCallFields = {
    {{"tool", true, Kind::text}, {"args", false, Kind::any}, {"why", false, Kind::optional_text}}};
const std::array<Field, 2> kReflectorFields = {
    {{"decision", true, Kind::text, kDecisions}, {"reason", false, Kind::optional_text}}};
const std::array<Field, 1> kCheckpointFields = {{{"ledger", true, Kind::text}}};
const std::array<Field, 2> kResponderFields = {{{"text", true, Kind::text}, {"evidence", true, Kind::array}}};

Error reading_error(std::string message) { return Error{std::string(kPhaseOutputErrorCode), std::move(message)}; }

std::string listed(std::span<const std::string_view> names) {
  std::string out;
  for (const auto n : names) out += (out.empty() ? "" : ", ") + fmt::format("`{}`", n);
  return out;
}

Result<void> check_value(const Field& f, const Json& v) {
  // Null passes only for optional_text and any. An optional array such as toolCalls may be left
  // out, but an explicit null for it is refused.
  const bool ok = f.kind == Kind::any || (f.kind == Kind::text && v.is_string()) ||
                  (f.kind == Kind::optional_text && (v.is_string() || v.is_null())) ||
                  (f.kind == Kind::array && v.is_array());
  if (!ok) {
    const char* expected = f.kind == Kind::array ? "an array" : f.kind == Kind::text ? "a string" : "a string or null";
    return fail(reading_error(
        fmt::format("invalid type for field `{}`: expected {}, found {}", f.name, expected, json_kind_name(v.type()))));
  }
  if (!f.allowed.empty()) {
    const auto& word = v.get_ref<const std::string&>();
    bool known = false;
    for (const auto a : f.allowed) known = known || a == word;
    if (!known) {
      return fail(reading_error(
          fmt::format("unknown variant `{}` for field `{}`, expected one of {}", word, f.name, listed(f.allowed))));
    }
  }
  return {};
}

// The record's values in table order; nullptr for an optional value left out.
Result<std::vector<const Json*>> read_fields(const Json& value, std::span<const Field> fields,
                                             std::string_view record) {
  // The pointers refer into value, so the caller has to keep that JSON alive for as long as it
  // uses them.
  std::vector<const Json*> out(fields.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // fields.size() stands for "no match". A key outside the table is refused rather than
      // ignored.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) index = fields[i].name == it.key() ? i : index;
      if (index == fields.size()) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return fail(reading_error(fmt::format("unknown field `{}`, expected one of {}", it.key(), listed(names))));
      }
      out[index] = &*it;
    }
  } else if (value.is_array()) {
    std::size_t required = 0;
    for (const auto& f : fields) required += f.required ? 1 : 0;
    // A planned tool call has one required field out of three, so one to three elements are
    // accepted: two elements fill tool and args and leave why as nullptr. An empty array is
    // refused whatever the table requires.
    if (value.empty() || value.size() < required || value.size() > fields.size()) {
      return fail(reading_error(fmt::format("invalid length {} for {} given as an array, expected {} to {} elements",
                                            value.size(), record, required, fields.size())));
    }
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    return fail(reading_error(fmt::format("invalid type for {}: expected an object or an array, found {}", record,
                                          json_kind_name(value.type()))));
  }
  // Runs for both forms, so an array element meets the same type and word checks as an object's
  // value. An explicit JSON null is a value here, not a missing field, and goes on to check_value.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (out[i] == nullptr) {
      if (fields[i].required) return fail(reading_error(fmt::format("missing field `{}`", fields[i].name)));
      continue;
    }
    ZORVIK_TRY(check_value(fields[i], *out[i]));
  }
  return out;
}

Result<Json> parse_one_value(std::string_view text) {
  // The strict reader allows only blank, tab, LF and CR around the value.
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(reading_error(parsed.error().message));
  return std::move(*parsed);
}

// Callers pass a value that check_value has already matched against the same list, so the final 0
// is not a fallback for unknown words. For example, "replan" gives 1, which is
// ReflectorDecision::replan.
std::size_t enum_index(const Json& v, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.get_ref<const std::string&>()) return i;
  }
  return 0;
}

std::optional<std::string> optional_text(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}

Result<PlannerToolCall> planner_call(const Json& value) {
  auto fields = ZORVIK_TRY(read_fields(value, kCallFields, "a planned tool call"));
  const auto& f = fields;
  // An absent args and an explicit null both become JSON null, so the two cannot be told apart
  // afterwards.
  return PlannerToolCall{f[0]->get<std::string>(), f[1] ? *f[1] : Json(nullptr), optional_text(f[2])};
}

}  // namespace

Result<PlannerOutput> read_planner_output(std::string_view text) {
  auto value = ZORVIK_TRY(parse_one_value(text));
  auto fields = ZORVIK_TRY(read_fields(value, kPlannerFields, "the planner output"));
  PlannerOutput out;
  // Dereferenced without a test because disposition is required, so read_fields would have failed
  // without it.
  out.disposition = static_cast<PlannerDisposition>(enum_index(*fields[0], kDispositions));
  if (const Json* calls = fields[1]; calls != nullptr) {
    // One unreadable call fails the whole planner output. The list is not compared with the
    // disposition: "requires_tools" without toolCalls reads as an empty list.
    for (const auto& call : *calls) {
      auto read = ZORVIK_TRY(planner_call(call));
      out.tool_calls.push_back(std::move(read));
    }
  }
  return out;
}

Result<ReflectorOutput> read_reflector_output(std::string_view text) {
  auto value = ZORVIK_TRY(parse_one_value(text));
  auto fields = ZORVIK_TRY(read_fields(value, kReflectorFields, "the reflector output"));
  return ReflectorOutput{static_cast<ReflectorDecision>(enum_index(*fields[0], kDecisions)), optional_text(fields[1])};
}

Result<CheckpointOutput> read_checkpoint_output(std::string_view text) {
  auto value = ZORVIK_TRY(parse_one_value(text));
  auto fields = ZORVIK_TRY(read_fields(value, kCheckpointFields, "the checkpoint output"));
  return CheckpointOutput{fields[0]->get<std::string>()};
}

Result<ResponderOutput> read_responder_output(std::string_view text) {
  auto value = ZORVIK_TRY(parse_one_value(text));
  auto fields = ZORVIK_TRY(read_fields(value, kResponderFields, "the responder output"));
  const Json& evidence = *fields[1];
  return ResponderOutput{fields[0]->get<std::string>(), std::vector<Json>(evidence.begin(), evidence.end())};
}

Result<ResponderOutput> read_responder_answer(std::string_view text) {
  // Trimmed first because the strict reader accepts fewer white-space characters around the value
  // than the Unicode trim removes.
  auto read = read_responder_output(unicode::trim_white_space(text));
  if (!read) {
    // A fenced attempt replaces the first result, so the schema message below describes the
    // fence's content.
    if (auto inside = strip_json_fence(text)) read = read_responder_output(*inside);
  }
  if (!read) return fail(tool_error_with_message("response_invalid", "schema: " + read.error().message));
  // Trimming serves only this test; the text is returned as the model wrote it.
  if (unicode::trim_white_space(read->text).empty())
    return fail(tool_error_new(kResponseTextEmpty, "responder text was empty"));
  // The key must be present and its array empty. Leaving evidence out already fails above as
  // response_invalid, while a filled array gets this code of its own.
  if (!read->evidence.empty()) {
    return fail(tool_error_new(kResponseEvidenceInvalid,
                               "responder evidence must be the empty array; the host attaches evidence"));
  }
  return std::move(*read);
}

Result<ReflectorOutput> read_reflector_answer(std::string_view text) {
  auto read = read_reflector_output(unicode::trim_white_space(text));
  if (read) return read;
  // Gets the untrimmed text, since strip_json_fence trims for itself.
  if (auto inside = strip_json_fence(text)) return read_reflector_output(*inside);
  return read;
}

Result<Json> read_argument_repair_answer(std::string_view text) {
  // No field table is applied, so a bare string or number is accepted as well.
  auto read = parse_one_value(unicode::trim_white_space(text));
  if (read) return read;
  if (auto inside = strip_json_fence(text)) return parse_one_value(*inside);
  return read;
}

std::optional<std::string> strip_json_fence(std::string_view text) {
  std::string_view t = unicode::trim_white_space(text);
  // The line feed must follow the mark directly, so a fence with another language tag gives none.
  if (t.size() >= 8 && t.starts_with("```json\n")) {
    t.remove_prefix(8);
  } else if (t.size() >= 4 && t.starts_with("```\n")) {
    t.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  // Tested on what is left after the opening line, so one line feed cannot serve both marks:
  // "```json\n```" leaves "```" and gives none.
  if (!t.ends_with("\n```")) return std::nullopt;
  t.remove_suffix(4);
  return std::string(unicode::trim_white_space(t));
}

}  // namespace zorvik::engine
