/*
 * Connects the browser executors to the toolkit's table of tool specs. A row may carry a reader
 * that turns the call's JSON arguments into a typed struct held in std::any; its runner checks the
 * host pin, takes the struct back out and calls the executor. The two reviewed rows add a capture
 * step that works on the raw arguments and returns the element's facts twice, as JSON and as the
 * typed commitment. Their shared runner acts on the typed facts and refuses to go on without them.
 */
#include "core/browser/tools.h"

#include <any>
#include <array>
#include <cstdint>
#include <utility>

#include "core/browser/browser_tools.h"
#include "core/browser/page_actions.h"
#include "core/browser/page_snapshot.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::browser {

namespace {

using toolkit::ToolCall;

// Dereferences the pin without a test, so callers must pass a non-null one. The capture step and
// the runners in the table call this first, so a failed check ends the call before an executor is
// reached.
Result<void> pinned(const toolkit::HostPin* pin) { return toolkit::verify_read_only_host_pin(*pin); }

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The low 32 bits of "ref"; absent, negative or floating is a defect.
Result<std::uint32_t> read_element_ref(const Json& args) {
  const Json* value = toolkit::argument_member(args, "ref");
  const auto ref = value ? toolkit::as_non_negative_integer(*value) : std::nullopt;
  if (!ref) return fail(toolkit::reader_defect("ref"));
  // The mask keeps a value above 32 bits from failing here: 4294967297 becomes ref 1.
  // capture_commitment has its own range test and refuses such a value.
  return static_cast<std::uint32_t>(*ref & 0xFFFFFFFFu);
}

// The type placed in the any must be the one the row's runner names in arguments_of.
Result<std::any> read_navigate(const Json& args) {
  auto url = ZORVIK_TRY(toolkit::read_text_argument(args, "url"));
  return std::any(BrowserNavigateArgs{std::move(url)});
}

Result<std::any> read_click(const Json& args) {
  auto ref = ZORVIK_TRY(read_element_ref(args));
  return std::any(BrowserClickArgs{ref});
}

// The ref is read first, so when both arguments are bad the error is the one about the ref.
Result<std::any> read_fill(const Json& args) {
  auto ref = ZORVIK_TRY(read_element_ref(args));
  auto text = ZORVIK_TRY(toolkit::read_text_argument(args, "text"));
  return std::any(BrowserFillArgs{ref, std::move(text)});
}

// Leaves "ref" out on purpose of the typed arguments: at run time the element comes from the
// captured facts, so only the text is still needed.
Result<std::any> read_commitment(const Json& args) {
  return std::any(BrowserCommitmentArgs{toolkit::read_optional_text_argument(args, "text")});
}

toolkit::CapturedFacts captured(BrowserActionCommitment facts) {
  // The JSON has to be built before the next line moves the facts away.
  Json json = commitment_facts_json(facts);
  return toolkit::CapturedFacts{std::move(json), std::any(std::move(facts))};
}

// A submit or a sensitive fill, captured from the latest page snapshot; an element that needs no
// review is refused here, so that the owner is never asked about a routine action. Only a
// sensitive fill carries a text (the submit's arguments admit none).
Result<toolkit::CapturedFacts> capture_commitment(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(pinned(call.pin));
  static const Json kNoArguments = Json::object();
  // Absent arguments are treated as an empty object, so they end in the same "needs a ref"
  // refusal.
  const Json& args = call.args ? *call.args : kNoArguments;
  const Json* ref = toolkit::argument_member(args, "ref");
  // Accepts 0 to 4294967295; the integer test comes first because the later reads assume a number.
  if (!ref || !ref->is_number_integer() || ref->get<std::int64_t>() < 0 || ref->get<std::int64_t>() > UINT32_MAX)
    return fail(tool_error_invalid_args("a browser action needs a ref"));
  const auto number = static_cast<std::uint32_t>(ref->get<std::int64_t>());
  const Json* text = toolkit::argument_member(args, "text");
  // A string "text" is what tells a sensitive fill from a submit here; both rows share this
  // function and the tool's name is not consulted.
  if (text && text->is_string()) {
    auto commitment = ZORVIK_TRY(capture_browser_fill_commitment(number, text->get_ref<const std::string&>()));
    if (!commitment)
      return fail(
          tool_error_invalid_args("ref " + std::to_string(number) +
                                  " is not a sensitive field; use browser.fill instead of browser.fillSensitive"));
    return captured(std::move(*commitment));
  }
  auto commitment = ZORVIK_TRY(capture_browser_click_commitment(number));
  if (!commitment)
    return fail(tool_error_invalid_args("ref " + std::to_string(number) +
                                        " is a routine control; use browser.click instead of browser.submit"));
  return captured(std::move(*commitment));
}

// Runs only from the element facts the owner approved.
Result<Json> run_commitment(const ToolCall& call) {
  ZORVIK_TRY(toolkit::before_anything_started(pinned(call.pin)));
  auto args = ZORVIK_TRY(toolkit::before_anything_started(toolkit::arguments_of<BrowserCommitmentArgs>(call)));
  const auto* approved = call.facts_as<BrowserActionCommitment>();
  // Refuses rather than capturing again, since a fresh capture could describe an element other
  // than the approved one.
  if (!approved)
    return fail(
        toolkit::nothing_started(toolkit::missing_before_run(call.tool_name, "its browser commitment preflight")));
  return execute_browser_commitment(*approved, args->text);
}

// clang-format off
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "browser.navigate", .read = read_navigate, .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<BrowserNavigateArgs>(call));
       return execute_browser_navigate(args->url);
     }},
    {.name = "browser.snapshot", .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       return execute_browser_snapshot();
     }},
    {.name = "browser.click", .read = read_click, .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<BrowserClickArgs>(call));
       return execute_browser_click(args->ref);
     }},
    {.name = "browser.fill", .read = read_fill, .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<BrowserFillArgs>(call));
       return execute_browser_fill(args->ref, args->text);
     }},
    {.name = "browser.extract", .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       return execute_browser_extract();
     }},
    {.name = "browser.closePage", .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       return execute_browser_close_page();
     }},
    {.name = "browser.submit", .read = read_commitment, .run = run_commitment, .capture_material = capture_commitment},
    {.name = "browser.fillSensitive", .read = read_commitment, .run = run_commitment,
     .capture_material = capture_commitment},
});
// clang-format on

}  // namespace

Json commitment_facts_json(const BrowserActionCommitment& f) {
  // An absent target origin stays in the object as null, whereas an absent type has no key at all.
  Json out{{"snapshotNonce", f.snapshot_nonce},
           {"pageUrl", f.page_url},
           {"pageOrigin", f.page_origin},
           {"reference", f.reference},
           {"tag", f.tag},
           {"name", f.name},
           {"effect", f.effect},
           {"targetOrigin", text_or_null(f.target_origin)},
           {"fillChars", f.fill_chars}};
  if (f.type) out["type"] = *f.type;
  return out;
}

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::browser
