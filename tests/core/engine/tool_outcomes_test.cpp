// Tool call outcomes: status words of refusals, repeat notes, previews, receipts, host notes,
// the desktop-tools and platform switches, captured images and evidence references.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/engine/tool_outcomes.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;

// The code string alone decides the status. A bare code and its prefixed form agree where both are
// listed (effect_material is denied either way), and the prefix with nothing after it falls to
// failed. Being a host error is a separate question: local_tool_permission_denied carries the
// prefix and still is not one.
TEST(ToolOutcomes, StepStatusForError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local_tool_permission_denied", "needs_setup"},
      {"local_tool_step_up_required", "denied"},
      {"local_tool_host_check_failed", "failed"},
      {"host_check_failed", "failed"},
      {"effect_material", "denied"},
      {"local_tool_effect_material", "denied"},
      {"local_tool_timeout", "failed"},
      {"local_tool_grant_missing", "needs_setup"},
      {"local_tool_browser_not_found", "needs_setup"},
      {"local_tool_path_stale", "denied"},
      {"local_tool_", "failed"},
  };
  // Printing the code names the failing row, since EXPECT lets the loop go on to the rest.
  for (const auto& [code, status] : cases) EXPECT_EQ(step_status_for_error(code), status) << code;
  EXPECT_TRUE(is_local_tool_host_error("local_tool_input_halted"));
  EXPECT_TRUE(is_local_tool_host_error("local_tool_effect_lease_cancelled_after_dispatch"));
  EXPECT_FALSE(is_local_tool_host_error("local_tool_permission_denied"));
}

TEST(ToolOutcomes, EveryThirdRefusalSpeaks) {
  // The calls below share this tally, so their expectations hold only in this order.
  RefusalCounts counts;
  EXPECT_FALSE(refusal_repeat_note(counts, "files.read", "local_tool_denied", "no").has_value());
  EXPECT_FALSE(refusal_repeat_note(counts, "files.read", "local_tool_denied", "no").has_value());
  // A different code for the same tool neither advances nor resets the first tally: the next call
  // is the fourth overall but the third for local_tool_denied, and that is the one that speaks.
  EXPECT_FALSE(refusal_repeat_note(counts, "files.read", "other_code", "no").has_value());
  auto third = refusal_repeat_note(counts, "files.read", "local_tool_denied", "no");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(
      third->starts_with("files.read has now been refused 3 times this turn for the same reason "
                         "(local_tool_denied: no). The host decides"));
  // Refusals four and five, whose results are dropped; the next line makes the sixth. Its note
  // says 6, so the tally runs on after a note instead of starting again.
  for (int i = 0; i < 2; ++i) refusal_repeat_note(counts, "files.read", "local_tool_denied", "no");
  EXPECT_NE(refusal_repeat_note(counts, "files.read", "local_tool_denied", "no")->find(" 6 times"), std::string::npos);

  RefusalCounts args;
  // 300 characters, with the letter changing at 240. The expected note closes its bracket right
  // after the last m, which pins the cut at exactly 240 with no ellipsis.
  const std::string message = std::string(240, 'm') + std::string(60, 'x');
  refusal_repeat_note(args, "t", "invalid_args", message);
  refusal_repeat_note(args, "t", "invalid_args", message);
  auto note = refusal_repeat_note(args, "t", "invalid_args", message);
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->starts_with("t has now been rejected 3 times this turn for invalid arguments (latest: " +
                                std::string(240, 'm') + "). The contract has not changed"));
}

TEST(ToolOutcomes, OutputPreview) {
  // Stdout is trimmed and stderr follows on its own labelled line. With stdout empty and no
  // stderr, the preview is the object's JSON text with the token value replaced. Zero is still
  // output and gives "0", while empty or blank text gives no preview. Of 601 characters 600 are
  // kept and the ellipsis is added after them.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json{{"stdout", "  ok  "}, {"stderr", "warn"}}, "ok\nstderr: warn"},
      {Json{{"stdout", ""}, {"token", "t"}}, R"({"stdout":"","token":"[redacted — bound by invocation hash]"})"},
      {Json(0), "0"},
      {Json(""), std::nullopt},
      {Json(" \n"), std::nullopt},
      {Json::array({Json{{"token", "t"}}}), R"([{"token":"t"}])"},
      {Json(std::string(601, 'a')), std::string(600, 'a') + "…"},
  };
  for (const auto& [output, preview] : cases) EXPECT_EQ(tool_output_preview(output), preview) << output.dump();
}

TEST(ToolOutcomes, ReceiptAndHostNote) {
  // The values differ so that each can be followed to its key: d becomes outputDigest, n becomes
  // note and ev-1 becomes auditEventId.
  broker::CallResult ok{"files.read", Json::object(), "d", "files.read", "n", "ev-1"};
  EXPECT_EQ(json_text(*receipt_entry(ok, std::string("ref"))),
            R"({"assetId":"ref","auditEventId":"ev-1","auditKind":"files.read","note":"n","outputDigest":"d"})");
  // An empty reference counts as no reference, so neither form yields a receipt.
  EXPECT_FALSE(receipt_entry(ok, std::string("")).has_value());
  EXPECT_FALSE(receipt_entry(ok, std::nullopt).has_value());
  // Only the audit event id changes here, and the reference is the one accepted above, so the
  // missing id alone withholds the receipt. This edits the shared result and must stay after the
  // first expectation.
  ok.audit_event_id.clear();
  EXPECT_FALSE(receipt_entry(ok, std::string("ref")).has_value());
  // Cut at 600 characters like the preview, but without an ellipsis.
  EXPECT_EQ(json_text(host_note_entry(std::string(601, 'n'))),
            R"({"note":")" + std::string(600, 'n') + R"(","status":"completed","toolName":"host.note"})");
  // The members are given as b, a and the expected hash covers them as a, b: the digest is taken
  // over compact text with sorted keys, so insertion order does not alter it.
  EXPECT_EQ(json_value_sha256(Json{{"b", 1}, {"a", 2}}), sha256_hex_text(R"({"a":2,"b":1})"));
}

TEST(ToolOutcomes, DesktopToolsSwitch) {
  // The switch is on unless the value is a recognised off word, compared without regard to case or
  // surrounding spaces (" OFF " turns it off). An unset variable, an empty one and an unknown word
  // such as "disabled" all leave it on.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {" OFF ", false},   {"0", false}, {"No", false},
      {"false", false},     {"disabled", true}, {"", true}};
  for (const auto& [value, enabled] : cases) {
    zorvik::test::ScopedEnv env("QUILLMERE_AGENT_SESSION_DESKTOP_TOOLS_ENABLED", value);
    EXPECT_EQ(desktop_tools_enabled(), enabled) << value.value_or("<unset>");
  }
}

TEST(ToolOutcomes, CaptureMustBeASmallPngInsideTheCapturesFolder) {
  zorvik::test::TempDir home;
  zorvik::test::ScopedEnv env("HOME", home.path().string());
  const fs::path captures = home.path() / ".zorvik-studio" / "captures";
  fs::create_directories(captures / "sub");
  // This sibling's path begins with the same characters as the captures folder, so a plain string
  // prefix test would wrongly take its file as inside.
  fs::create_directories(home.path() / ".zorvik-studio" / "captures-old");
  // The eight-byte PNG signature and 64 zero bytes, 72 in all. It holds no real image data, so
  // acceptance below does not depend on the picture decoding.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the next step looks at the file.
  auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  write(captures / "shot.png", png);
  write(home.path() / ".zorvik-studio" / "captures-old" / "shot.png", png);
  write(home.path() / "outside.png", png);
  // Padded to 4194305 bytes in total, one more than 4 MiB, with a good signature so that only the
  // size can refuse it.
  write(captures / "big.png", png + std::string(4194305 - png.size(), '\0'));
  fs::create_symlink(home.path() / "outside.png", captures / "link.png");

  auto kept = capture_image_attachment(Json{{"path", (captures / "shot.png").string()}});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->byte_len, png.size());
  // Each path has its own ground for refusal: two lie outside the folder, one is a directory, one
  // is too large, one is a link whose target lies outside, and one does not exist.
  for (const fs::path& p : {home.path() / "outside.png", home.path() / ".zorvik-studio" / "captures-old" / "shot.png",
                            captures / "sub", captures / "big.png", captures / "link.png", captures / "missing.png"}) {
    EXPECT_FALSE(capture_image_attachment(Json{{"path", p.string()}}).has_value()) << p;
  }
  // The same acceptable file under another key is ignored; only "path" is read.
  EXPECT_FALSE(capture_image_attachment(Json{{"file", (captures / "shot.png").string()}}).has_value());
}

TEST(EvidenceReferences, FormsByTool) {
  // The digest covers the path text, not the file's contents, so nothing has to exist at that
  // path.
  const std::string d = sha256_hex_text("/home/o/a.txt");
  struct Case {
    std::string tool;
    Json output;
    // No value and an empty string are different answers: shell.run with an empty assetId gives
    // "", files.move with an empty "to" gives nothing. receipt_entry turns both into no receipt.
    std::optional<std::string> ref;
  };
  // An assetId wins over a path. Otherwise the tool decides which members count: the same path
  // gives a reference for screen.capture and none for git.status. A member of the wrong type or an
  // empty path is passed over for the next one, as with channelId 5 giving way to chatId c-1.
  const std::vector<Case> cases = {
      {"image.create", Json{{"assetId", "asset-1"}, {"path", "/home/o/a.txt"}}, "asset-1"},
      {"shell.run", Json{{"assetId", ""}}, ""},
      {"files.move", Json{{"to", ""}}, std::nullopt},
      {"files.move", Json{{"to", "/home/o/a.txt"}}, "local-path:sha256:" + d},
      {"files.write", Json{{"outputPath", "/home/o/a.txt"}}, "local-path:sha256:" + d},
      {"files.write", Json{{"path", ""}, {"to", "/home/o/a.txt"}}, "local-path:sha256:" + d},
      {"channels.send", Json{{"channelId", 5}, {"chatId", "c-1"}}, "channel-message:c-1"},
      {"mail.send", Json{{"messageId", ""}}, "mail-message:"},
      {"jobs.create", Json{{"job", "j-1"}}, std::nullopt},
      {"jobs.cancel", Json{{"job", {{"id", "j-1"}}}}, "job:j-1"},
      {"channels.connect", Json{{"state", {{"channelId", "ch"}}}}, "channel:ch"},
      {"git.status", Json{{"path", "/home/o/a.txt"}}, std::nullopt},
      {"shell.run", Json{{"path", "/home/o/a.txt"}}, std::nullopt},
      {"screen.capture", Json{{"path", "/home/o/a.txt"}}, "local-path:sha256:" + d},
      {"web.fetch", Json{{"url", "https://example.test/"}},
       "web-page:sha256:" + sha256_hex_text("https://example.test/")},
      {"git.init", Json{{"gitDir", "/r/.git"}}, "git-repository:sha256:" + sha256_hex_text("/r/.git")},
      {"git.commit", Json{{"commit", "abc123"}}, "git-commit:abc123"},
      {"archivon.index", Json{{"root", "/home/o"}}, "local-path:sha256:" + sha256_hex_text("/home/o")},
      {"files.read", Json("text output"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_evidence_refs(c.tool, c.output), c.ref) << c.tool << " " << c.output.dump();
}

TEST(ToolOutcomes, ToolRunsOnThisHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"files.read", true},     // lists all three hosts
      {"mail.send", true},      // lists macos and windows only: still this host's
      {"calendar.list", true},  //
      {"files.delete", true},   // catalogued without a description
      {"no.such.tool", true},   // not catalogued
  };
  for (const auto& [tool, runs] : cases) EXPECT_EQ(tool_runs_on_windows(tool), runs) << tool;
  // Every catalogued tool lists this host today, so the refusing answer is seen on lists alone.
  using Platforms = std::vector<std::string_view>;
  // The match is exact and case-sensitive. An empty list refuses, unlike a missing description,
  // which lets the tool run.
  const std::vector<std::pair<Platforms, bool>> lists = {
      {{"macos", "windows", "linux"}, true},
      {{"windows"}, true},
      {{"macos", "linux"}, false},
      {{"linux"}, false},
      {{"Windows"}, false},
      {{}, false},
  };
  for (const auto& [platforms, runs] : lists) {
    EXPECT_EQ(platforms_include_this_host(platforms), runs) << testing::PrintToString(platforms);
  }
  // The expected answer is worked out from each tool's own list, so this loop stays right when a
  // catalogued tool drops windows; the fixed table above would need editing.
  for (const auto& definition : broker::local_tool_catalog()) {
    const auto description = broker::tool_catalog_descriptions(definition.name);
    EXPECT_EQ(tool_runs_on_windows(definition.name),
              !description || platforms_include_this_host(description->platforms))
        << definition.name;
  }
}

}  // namespace
}  // namespace zorvik::engine
