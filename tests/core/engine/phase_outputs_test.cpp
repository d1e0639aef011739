// The phase answers: object and array forms, the faults the readers name, the responder checks
// and the fence fallback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/phase_outputs.h"

namespace zorvik::engine {
namespace {

// An object may leave out toolCalls, which then reads as an empty list, and may give its fields in
// any order with whitespace around it. An array is read by position, and its trailing elements may
// be left out: one element is the disposition alone. Tool calls take the same two forms, and both
// may be mixed in one list.
TEST(PhaseOutputs, PlannerForms) {
  auto bare = read_planner_output(R"({"disposition":"requires_tools"})");
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_EQ(bare->disposition, PlannerDisposition::requires_tools);
  EXPECT_TRUE(bare->tool_calls.empty());

  auto full = read_planner_output(
      " \n{\"toolCalls\":[{\"tool\":\"files.read\",\"args\":{\"p\":1},\"why\":\"look\"},{\"tool\":\"x\"},[\"y\",[1]]],"
      "\"disposition\":\"requires_history\"}\r\n");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->disposition, PlannerDisposition::requires_history);
  ASSERT_EQ(full->tool_calls.size(), 3U);
  EXPECT_EQ(full->tool_calls[0], (PlannerToolCall{"files.read", Json{{"p", 1}}, "look"}));
  // Arguments left out read as JSON null and not as an empty object, and a missing reason stays
  // absent.
  EXPECT_EQ(full->tool_calls[1], (PlannerToolCall{"x", Json(nullptr), std::nullopt}));
  // By position the first element is the tool and the second its arguments, so the inner array is
  // the argument value itself.
  EXPECT_EQ(full->tool_calls[2], (PlannerToolCall{"y", Json::array({1}), std::nullopt}));

  auto array = read_planner_output(R"(["respond_without_tools"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->disposition, PlannerDisposition::respond_without_tools);
}

TEST(PhaseOutputs, ReaderFaultsNameTheFault) {
  struct Case {
    // Returns whether the text was read and, on failure, puts the reader's message in the second
    // argument. The readers return different result types, so each is wrapped in a lambda of this
    // one shape to share a table.
    std::function<bool(std::string_view, std::string&)> read;
    std::string text;
    std::string names;
  };
  auto planner = [](std::string_view t, std::string& m) {
    auto r = read_planner_output(t);
    if (!r) m = r.error().message;
    return r.has_value();
  };
  auto reflector = [](std::string_view t, std::string& m) {
    auto r = read_reflector_output(t);
    if (!r) m = r.error().message;
    return r.has_value();
  };
  auto checkpoint = [](std::string_view t, std::string& m) {
    auto r = read_checkpoint_output(t);
    if (!r) m = r.error().message;
    return r.has_value();
  };
  auto responder = [](std::string_view t, std::string& m) {
    auto r = read_responder_output(t);
    if (!r) m = r.error().message;
    return r.has_value();
  };
  const std::vector<Case> cases = {
      {planner, R"({"disposition":"requires_tools","toolCalls":null})", "`toolCalls`"},
      {planner, R"({"disposition":"Requires_Tools"})", "unknown variant `Requires_Tools`"},
      {planner, R"({"disposition":"requires_tools","tool_calls":[]})", "unknown field `tool_calls`"},
      {planner, R"({"disposition":"requires_tools","toolCalls":[{"tool":"a","extra":1}]})", "unknown field `extra`"},
      {planner, R"({"disposition":"requires_tools","toolCalls":[{"args":{}}]})", "missing field `tool`"},
      {planner, R"({"disposition":"a","disposition":"b"})", "duplicate field `disposition`"},
      {planner, R"({"toolCalls":[]})", "missing field `disposition`"},
      {planner, R"([])", "invalid length 0"},
      {planner, R"(["requires_tools",[],3])", "invalid length 3"},
      {planner, R"({"disposition":"requires_tools"} {"disposition":"requires_tools"})", "line 1, column"},
      {planner, "{\"disposition\":\"requires_tools\"}\nSure, here it is.", "line 2, column"},
      {planner, "", "end of input"},
      {planner, R"("requires_tools")", "expected an object or an array"},
      {reflector, R"({"decision":"stop","reason":5})", "`reason`"},
      {reflector, R"({"decision":null})", "`decision`"},
      {checkpoint, R"({"ledger":["a"]})", "`ledger`"},
      {responder, R"({"text":"hi"})", "missing field `evidence`"},
      {responder, R"(["hi"])", "invalid length 1"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_FALSE(c.read(c.text, message)) << c.text;
    // A part of the message is enough, which leaves the rest of its wording free to change.
    EXPECT_NE(message.find(c.names), std::string::npos) << c.text << " -> " << message;
  }
}

TEST(PhaseOutputs, ReflectorCheckpointAndResponderRead) {
  auto stop = read_reflector_output(R"({"decision":"stop","reason":null})");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->decision, ReflectorDecision::stop);
  // Null and a missing reason both end up as absent, whereas a null decision is a fault.
  EXPECT_FALSE(stop->reason.has_value());
  auto replan = read_reflector_output(R"(["replan","missing a file"])");
  ASSERT_TRUE(replan.has_value());
  EXPECT_EQ(*replan, (ReflectorOutput{ReflectorDecision::replan, "missing a file"}));
  // An empty ledger is a valid value and is kept as it stands.
  EXPECT_EQ(read_checkpoint_output(R"({"ledger":""})")->ledger, "");
  auto answer = read_responder_output(R"(["Done.",[]])");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "Done.");
}

TEST(PhaseOutputs, ResponderAnswerChecksAndFenceFallback) {
  struct Case {
    std::string text;
    std::string result;  // the accepted text, or the validation message
    bool accepted;
  };
  // Accepted text keeps its blanks, as " Hi " shows, yet text made of nothing but whitespace
  // counts as empty. Faults of form carry the "schema: " prefix, while the two content checks have
  // messages of their own. The fence tag is matched by exact case, so an upper-case one is not
  // taken off and the answer fails to read. Taking off a fence does not excuse stray words after
  // the object inside it.
  const std::vector<Case> cases = {
      {R"({"text":" Hi ","evidence":[]})", " Hi ", true},
      {"```json\n{\"text\":\"Fenced\",\"evidence\":[]}\n```", "Fenced", true},
      {"  ```\n{\"text\":\"Plain fence\",\"evidence\":[]}\n```\n", "Plain fence", true},
      {"{\"text\":\" \\n \",\"evidence\":[]}", "responder text was empty", false},
      {R"({"text":"fine","evidence":[1]})", "responder evidence must be the empty array; the host attaches evidence",
       false},
      {R"({"text":"fine","evidence":[],"x":1})", "schema: unknown field `x`", false},
      {"```JSON\n{\"text\":\"a\",\"evidence\":[]}\n```", "schema: ", false},
      {"```json\n{\"text\":\"a\",\"evidence\":[]} trailing\n```", "schema: ", false},
  };
  for (const auto& c : cases) {
    auto r = read_responder_answer(c.text);
    // Must stop the test on a mismatch, since the branches below use the value or the error
    // without checking again.
    ASSERT_EQ(r.has_value(), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(r->text, c.result);
    } else {
      EXPECT_TRUE(r.error().message.starts_with(c.result)) << r.error().message;
    }
  }
}

TEST(PhaseOutputs, StripJsonFence) {
  // The body comes back trimmed, and blanks around the whole fence are allowed. The opening line
  // must be three backticks, optionally followed directly by lower-case json, and end in a bare
  // newline. The closing backticks need a line of their own, separated from the opening line by at
  // least one line of body. Anything else gives no value, which tells a caller that there was no
  // fence to remove.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"```json\n {\"a\":1} \n```", "{\"a\":1}"},
      {"\n```\nx\n```  ", "x"},
      {"```json\n```", std::nullopt},
      {"```\n```", std::nullopt},
      {"```JSON\nx\n```", std::nullopt},
      {"``` json\nx\n```", std::nullopt},
      {"```json\r\nx\n```", std::nullopt},
      {"```json\nx```", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_json_fence(in), out) << in;
}

TEST(PhaseOutputs, ReflectorAnswerFallsBackToOneFence) {
  const ReflectorOutput respond{ReflectorDecision::respond, std::nullopt};
  EXPECT_EQ(read_reflector_answer("  {\"decision\":\"respond\"}\n").value(), respond);
  EXPECT_EQ(read_reflector_answer("```json\n{\"decision\":\"stop\",\"reason\":\"done\"}\n```").value(),
            (ReflectorOutput{ReflectorDecision::stop, "done"}));
  // A fenced answer that still does not read gives the second reading's error; prose the first's.
  const auto fenced = read_reflector_answer("```\n{\"decision\":\"later\"}\n```");
  ASSERT_FALSE(fenced);
  EXPECT_NE(fenced.error().message.find("unknown variant `later`"), std::string::npos) << fenced.error().message;
  const auto prose = read_reflector_answer("I think we should respond now.");
  ASSERT_FALSE(prose);
  // Taking the expected error from the plain reader ties the two together without repeating the
  // message here.
  EXPECT_EQ(prose.error(), read_reflector_output("I think we should respond now.").error());
}

}  // namespace
}  // namespace zorvik::engine
