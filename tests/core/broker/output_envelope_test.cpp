// The output envelope: trimming at the 262144-byte bound, the envelope's refusals, the drift
// audit and the handling after the effect (rollback, bindings, the emergency stop).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/tool_table.h"
#include "base/canonical_json.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/output_envelope.h"
#include "core/foundation/input_halt.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

// Begins with the three UTF-8 bytes of an ellipsis, so its size() is 15 bytes and not 13. The
// count follows directly after it, and the `omitted` helper below relies on that.
constexpr std::string_view kMarker = "\xE2\x80\xA6[truncated: ";

// Measures the canonical serialization in bytes, which is what the bound is about, not the number
// of characters in the texts.
std::size_t size_of(const Json& value) { return canonical_json(value).value().size(); }

// {"content":"aaa…"} of exactly `bytes` serialized bytes.
Json text_output(std::size_t bytes) { return Json{{"content", std::string(bytes - 14, 'a')}}; }

Json list_of(std::size_t count, std::size_t text_chars) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(std::string(text_chars, 'x'));
  return list;
}

// Dereferences the lookup directly, so the name must be one that the catalogue holds.
const LocalToolDefinition& tool(std::string_view name) { return *find_local_tool(name); }

// An output of exactly 262144 bytes comes back untouched, and a single byte more sets off the cut.
TEST(ToolOutputEnvelope, TrimsAtExactlyTheBound) {
  // The frame {"content":""} takes 14 bytes, so this output holds 262130 letters.
  const Json exact = text_output(262144);
  ASSERT_EQ(size_of(exact), 262144u);
  EXPECT_EQ(truncate_tool_output(exact), exact);

  // One byte over costs 129 letters and not one, because the marker has to fit below the bound as
  // well. Of the 262131 letters, 262002 stay.
  const Json over = truncate_tool_output(text_output(262145));
  const std::string& text = over["content"].get_ref<const std::string&>();
  EXPECT_LE(size_of(over), 262144u);
  EXPECT_EQ(text.substr(0, 10), std::string(10, 'a'));
  EXPECT_NE(text.find("\n" + std::string(kMarker) +
                      "129 more characters. Re-read a window with offset and limit, or "
                      "narrow the request.]"),
            std::string::npos);
}

// Two ways of trimming: a long text loses its end, while a list made up of short texts loses
// entries. Texts of 255 characters or fewer belong to the second way.
TEST(ToolOutputEnvelope, CutsTheBiggestTextAndSparesShortOnes) {
  Json output{{"big", std::string(400000, 'b')}, {"small", std::string(255, 's')}, {"n", 1}};
  const Json trimmed = truncate_tool_output(output);
  EXPECT_LE(size_of(trimmed), 262144u);
  EXPECT_EQ(trimmed["small"], output["small"]);
  const std::string& big = trimmed["big"].get_ref<const std::string&>();
  EXPECT_TRUE(big.starts_with(std::string(1000, 'b')));
  EXPECT_TRUE(big.ends_with(" more characters. Re-read a window with offset and limit, or narrow the request.]"));

  // Texts of 255 characters are never cut: the list they are in is shortened instead.
  const Json many{{"lines", list_of(2000, 255)}};
  // The 2000 entries serialize to 516,011 bytes, so about half of them must go. Entries are
  // dropped from the end, and the marker takes their place as the last element.
  const Json listed = truncate_tool_output(many);
  EXPECT_LE(size_of(listed), 262144u);
  const Json& lines = listed["lines"];
  EXPECT_EQ(lines[0], many["lines"][0]);
  EXPECT_TRUE(lines.back().get_ref<const std::string&>().starts_with(kMarker));
  EXPECT_TRUE(lines.back().get_ref<const std::string&>().ends_with(" more entries omitted. Narrow the request.]"));
}

// Entries kept plus entries omitted must equal the entries there ever were, however often the list
// is trimmed. A later trim therefore replaces the old marker and takes over its count.
TEST(ToolOutputEnvelope, ASecondListTrimAddsToTheFirstMarker) {
  const auto omitted = [](const Json& list) {
    const std::string& marker = list.back().get_ref<const std::string&>();
    // stoul stops at the first character that is not a digit, so it reads just the number from "…
    // more entries omitted".
    return std::stoul(marker.substr(kMarker.size()));
  };
  Json output = truncate_tool_output(Json{{"items", list_of(2000, 200)}});
  const std::size_t first = omitted(output["items"]);
  // The marker is an element of the list too, so it is taken off the count of kept entries.
  const std::size_t kept_first = output["items"].size() - 1;
  EXPECT_EQ(first + kept_first, 2000u);

  // The list grows again at its front and is trimmed a second time.
  Json& items = output["items"];
  // Inserting at the front leaves the first marker at the end, where the second trim has to
  // recognise it. The 500 new entries add 101,500 bytes.
  for (int i = 0; i < 500; ++i) items.insert(items.begin(), std::string(200, 'y'));
  const Json again = truncate_tool_output(output);
  const Json& list = again["items"];
  std::size_t markers = 0;
  for (const auto& item : list)
    if (item.get_ref<const std::string&>().starts_with(kMarker)) ++markers;
  EXPECT_EQ(markers, 1u);
  // 2000 original entries and 500 added ones make 2500. A marker counted as an ordinary entry, or
  // a count started afresh, would break this sum.
  EXPECT_EQ(omitted(list) + (list.size() - 1), 2500u);
  EXPECT_LE(size_of(again), 262144u);
}

TEST(ToolOutputEnvelope, RefusesWhatCannotBeTrimmedOrIsNoObject) {
  // One element holding many short texts: neither phase can cut it.
  Json element = Json::object();
  // The zero-padded keys make each entry equally long, 22 bytes with its comma, for about 440,000
  // bytes in one list element.
  for (int i = 0; i < 20000; ++i) element[fmt::format("k{:05}", i)] = std::string(10, 'z');
  // truncate_tool_output has no error to return: it hands back an output that is still too large,
  // and bound_output_envelope is the one that refuses it.
  const Json huge = truncate_tool_output(Json{{"entries", Json::array({element})}});
  const auto refused = bound_output_envelope("tenant", tool("files.list"), huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "output_too_large");
  EXPECT_EQ(refused.error().message,
            "local tool output exceeds 262144 bytes and could not be trimmed. Narrow the request: read a window with "
            "offset and limit, list a deeper path, or filter the query.");

  const auto array = bound_output_envelope("tenant", tool("files.list"), Json::array({1, 2}));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().code, "host_check_failed");
  EXPECT_TRUE(array.error().message.starts_with(
      "host_check_failed:output_envelope \xE2\x80\x94 files.list produced a non-object output. This is a defect"));
}

// Points HOME at a temporary folder so that the audit log read here belongs to the test. `home` is
// declared before `home_env` because members are built in that order and the second uses the path
// of the first.
class ToolOutputEnvelopeAudit : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  test::NoSavedTenant no_saved_tenant;

  std::vector<Json> audit_lines() const {
    std::vector<Json> lines;
    // If no log has been written yet, the stream fails to open and the result is an empty vector.
    // The test below counts on that for an output that fits.
    std::ifstream in(home.path() / ".zorvik-studio" / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(parse_json_strict(line).value());
    return lines;
  }
};

// Drift is a warning and not a refusal: both calls succeed, and the boolean inside tells whether
// the shape matched.
TEST_F(ToolOutputEnvelopeAudit, AnUnexpectedShapeIsAuditedAndDelivered) {
  const auto fits = bound_output_envelope("t-1", tool("files.mkdir"), Json{{"path", "/a"}, {"created", true}});
  ASSERT_TRUE(fits);
  EXPECT_TRUE(*fits);
  EXPECT_TRUE(audit_lines().empty());

  const auto drifted = bound_output_envelope("t-1", tool("files.mkdir"), Json{{"path", "/a"}, {"made", true}});
  ASSERT_TRUE(drifted);
  EXPECT_FALSE(*drifted);
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "agent.tool.output_shape_drift");
  EXPECT_EQ(lines[0]["severity"], "warn");
  EXPECT_EQ(lines[0]["surface"], "broker");
  EXPECT_EQ(lines[0]["tenantId"], "t-1");
  EXPECT_EQ(lines[0]["summary"],
            "files.mkdir returned an output whose shape the validator did not expect; delivered anyway");
  // The details name the tool and the output's keys. The values of the output are not among them.
  EXPECT_EQ(lines[0]["details"], (Json{{"toolName", "files.mkdir"}, {"keys", {"made", "path"}}}));
}

// Drives handle_after_effect with admissions made up by the test. The stop itself is not engaged
// at the start, so a later is_input_halted() shows whether the handler engaged it.
TEST_F(ToolOutputEnvelopeAudit, AfterTheEffect) {
  const foundation::SessionDigestKey key{};
  const RollbackExecutionScope scope{"t-1", "d-1", "turn-1"};
  const Json written{{"path", "/a"}, {"bytes", 1}, {"created", true}, {"rollbackReference", "rollback-v2-abc"}};
  const auto input = [&](const LocalToolDefinition& entry, Result<void> admission, const RollbackExecutionScope* s) {
    // Holds pointers to the entry, the key and the scope, which must outlive the call. The entry
    // comes by reference from the catalogue, and the other two are locals of this test.
    return AfterEffectInput{.entry = &entry,
                            .tenant_id = "t-1",
                            .key = &key,
                            .admission = std::move(admission),
                            .scope = s,
                            .spec = app::program_tool_table().find(entry.name),
                            .host_facts_digest = std::string(64, '0')};
  };

  // A clean completion binds the rollback reference into the host facts digest.
  auto done = handle_after_effect(input(tool("files.write"), {}, &scope), written);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->host_facts_digest,
            serialize_rollback_binding(key, std::string(64, '0'), foundation::keyed_digest_hex(key, "rollback-v2-abc"))
                .value());
  // The output digest covers the output just as the tool returned it, while the reference is bound
  // separately into the host facts digest.
  EXPECT_EQ(done->output_digest, canonical_digest(key, written).value());
  EXPECT_TRUE(done->shape_matches);

  // A committed rotation that kept the stop engaged completes although admission failed.
  const Json rotated{{"phase", "committed"}, {"globalHaltReleased", false}};
  EXPECT_TRUE(handle_after_effect(
      input(tool("security.rotateDeviceIdentity"), fail(Error{"input_halted", "stop"}), nullptr), rotated));
  EXPECT_FALSE(foundation::is_input_halted());

  // Without a rollback reference there is nothing to undo: the admission error stands.
  auto refused = handle_after_effect(input(tool("files.mkdir"), fail(Error{"input_halted", "stop"}), &scope),
                                     Json{{"path", "/a"}, {"created", true}});
  // The admission error comes back unchanged, with no wording about a rollback, and the stop stays
  // off.
  EXPECT_EQ(refused.error(), (Error{"input_halted", "stop"}));
  EXPECT_FALSE(foundation::is_input_halted());

  // An undo that cannot be carried out engages the stop.
  auto unscoped =
      handle_after_effect(input(tool("files.write"), fail(Error{"input_halted", "stop"}), nullptr), written);
  // The same output as in the clean completion, but without a scope: the undo fails, and its
  // reason is carried at the end of the message.
  EXPECT_EQ(unscoped.error(), (Error{"rollback_recovery_failed",
                                     "halted effect could not be rolled back safely: rollback_scope_unavailable"}));
  EXPECT_TRUE(foundation::is_input_halted());
  // The stop is process-wide: the tests after this one start without it.
  foundation::input_halt_release([](std::string_view, const Json&) { return Result<void>(); });
  EXPECT_FALSE(foundation::is_input_halted());
}

TEST(ToolOutputEnvelope, RollbackIsNeverFakedForAReferenceTheStoreDoesNotHold) {
  const RollbackExecutionScope scope{"t", "d", "turn"};
  const toolkit::ToolSpec* write = app::program_tool_table().find("files.write");
  ASSERT_NE(write, nullptr);
  // An output without a reference counts as success, since there is nothing to undo.
  EXPECT_TRUE(roll_back_output_effect(Json{{"path", "/a"}}, &scope, write));
  const auto undone = roll_back_output_effect(Json{{"rollbackReference", "rollback-v2-x"}}, &scope, write);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().code, "rollback_contract_mismatch") << undone.error().message;
  EXPECT_EQ(roll_back_output_effect(Json{{"rollbackReference", "rollback-v2-x"}}, nullptr, write).error(),
            (Error{"rollback_scope_unavailable", "rollback-bearing output had no host-derived execution scope"}));
  // A tool without an undo cannot have its effect undone, whatever its output names.
  EXPECT_EQ(roll_back_output_effect(Json{{"rollbackReference", "rollback-v2-x"}}, &scope,
                                    app::program_tool_table().find("time.now"))
                .error()
                .code,
            "rollback_unavailable");
}

// Covers the exact text that is digested for each binding, and the helpers that shorten and word
// the summaries.
TEST(ToolOutputEnvelope, BindingsAndTextRoutines) {
  const foundation::SessionDigestKey key{};
  // The digested text is a JSON array of the previous digest, a label, the reference's digest and
  // the number of changes. A missing previous digest is written as null, so it keeps its place in
  // the array.
  const auto first = serialize_staging_binding(key, std::nullopt, std::string(64, 'a'), 2).value();
  EXPECT_EQ(first,
            foundation::keyed_digest_hex(key, "[null,\"staging-reference\",\"" + std::string(64, 'a') + "\",2]"));
  EXPECT_NE(first, serialize_staging_binding(key, std::nullopt, std::string(64, 'a'), 3).value());
  EXPECT_EQ(serialize_rollback_binding(key, "p", "r").value(),
            foundation::keyed_digest_hex(key, R"(["p","rollback-reference","r"])"));

  // Lengths are counted in characters and not bytes: this word has three characters in five bytes,
  // so a limit of 3 leaves it whole. When a cut is made, the ellipsis comes on top of the limit.
  EXPECT_EQ(shorten_text("\xC3\xA9t\xC3\xA9", 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(shorten_text("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t\xE2\x80\xA6");
  LocalToolInvocation invocation;
  invocation.args = Json{{"path", std::string(301, 'p')}, {"to", 5}};
  // 301 characters are cut to 300 with an ellipsis added. An argument that is not a string, such
  // as the number under "to", is replaced by a fixed phrase instead of being converted.
  EXPECT_EQ(summary_path_argument(invocation, "path"), std::string(300, 'p') + "\xE2\x80\xA6");
  EXPECT_EQ(summary_path_argument(invocation, "to"), "an unnamed path");
  EXPECT_EQ(targeting_suffix(std::string("main")), " targeting 'main'");
  EXPECT_EQ(targeting_suffix(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorvik::broker
