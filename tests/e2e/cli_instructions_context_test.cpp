// `--cli-instructions-context` from outside: one compact JSON line, the route, the image grant,
// standard input, and the JSON failures with exit code 2.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Pairs the raw process result with its parsed output; `line` stays null when the output is not
// strict JSON.
struct ContextRun {
  ProcessResult result;
  Json line;
};

// Runs the command under `home` and checks the form that successes and failures share: a single
// line, nothing on standard error, strict compact JSON. The exit code is left to the caller, since
// refusals come through here too.
ContextRun context_for(const TempDir& home, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                       std::string stdin_text = "") {
  // Set after the caller's variables, so a HOME passed in `env` cannot replace the temporary one.
  env["HOME"] = home.path().string();
  std::vector<std::string> argv{zorvik_bin(), "--cli-instructions-context"};
  argv.insert(argv.end(), args.begin(), args.end());
  ContextRun run{run_process(argv, {.env = env, .stdin_text = stdin_text}), nullptr};
  EXPECT_TRUE(run.result.out.ends_with("\n"));
  // The first newline has to be the last byte. With empty output both sides wrap to npos and
  // agree, so it is the check above that catches that case.
  EXPECT_EQ(run.result.out.find('\n'), run.result.out.size() - 1) << "one line only";
  EXPECT_EQ(run.result.err, "");
  // The ordered parse keeps the keys as printed, which the round trip below depends on: a stray
  // space or a moved key changes the text. The second parse only serves lookups by name.
  auto parsed = parse_ordered_json_strict(run.result.out);
  EXPECT_TRUE(parsed.has_value()) << run.result.out;
  if (parsed) {
    run.line = Json::parse(run.result.out);
    EXPECT_EQ(json_text(*parsed) + "\n", run.result.out);  // compact, in record order
  }
  return run;
}

TEST(InstructionsContextCommand, PrintsTheSealedContextAsOneCompactLine) {
  TempDir home;
  ContextRun run = context_for(home, {"hello"});
  EXPECT_EQ(run.result.exit_code, 0);
  // Parsed again from the raw text because the order of the keys is under test here.
  auto ordered = parse_ordered_json_strict(run.result.out).value();
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "contextHash", "selectedInstructionIds", "systemContext", "route",
                                            "estimatedTotalTokens"}));
  EXPECT_EQ(run.line["contextHash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(
      run.line["systemContext"].get<std::string>().starts_with("[Quillmere sealed kernel version=kelvar-context-v1"));
  EXPECT_EQ(run.line["route"]["reason"], "brenn_default");
  // A prompt that asks for no image leaves no grant folder behind.
  EXPECT_FALSE(fs::exists(home.path() / ".zorvik-studio" / "context-grants"));
}

TEST(InstructionsContextCommand, GovernedPromptsRouteByTheRoutingSetting) {
  TempDir home;
  // Both runs share the home and the prompt, so the change of role can only come from the routing
  // variable.
  ContextRun on = context_for(home, {"Please send the report"});
  EXPECT_EQ(on.line["route"]["role"], "quorin");
  EXPECT_EQ(on.line["route"]["governedAction"], true);
  EXPECT_FALSE(on.line["selectedInstructionIds"].empty());
  ContextRun off = context_for(home, {"Please send the report"}, {{"ZORVIK_QUORIN_ROUTING", "false"}});
  EXPECT_EQ(off.line["route"]["role"], "brenn");
  EXPECT_EQ(off.line["route"]["reason"], "brenn_quorin_routing_disabled");
}

TEST(InstructionsContextCommand, AnImagePromptWritesItsGrant) {
  TempDir home;
  ContextRun run = context_for(home, {"make an image of a harbour"});
  // Fatal, because the grant's file name is built from the hash, which a refused run does not
  // print.
  ASSERT_EQ(run.result.exit_code, 0);
  const std::string hash = run.line["contextHash"];
  const fs::path grant = home.path() / ".zorvik-studio" / "context-grants" / (hash + ".json");
  ASSERT_TRUE(fs::exists(grant));
  // The mask drops the set-id and sticky bits; what remains must be exactly 0600.
  EXPECT_EQ(fs::status(grant).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(InstructionsContextCommand, ReadsThePromptFromStandardInput) {
  TempDir home;
  // The hash must equal that of a plain "hello", which shows that standard input replaces the
  // prompt on the command line instead of being joined to it.
  ContextRun piped = context_for(home, {"ignored prompt", "--stdin"}, {}, "hello");
  ContextRun given = context_for(home, {"hello"});
  EXPECT_EQ(piped.result.exit_code, 0);
  EXPECT_EQ(piped.line["contextHash"], given.line["contextHash"]);

  // The byte 0xff never occurs in UTF-8. The space after it also ends the hex escape, which would
  // otherwise swallow the "b" of "bytes".
  ContextRun invalid = context_for(home, {"--stdin"}, {}, "bad \xff bytes");
  EXPECT_EQ(invalid.result.exit_code, 2);
  EXPECT_TRUE(invalid.line["error"].get<std::string>().starts_with("read stdin: ")) << invalid.result.out;
  EXPECT_EQ(invalid.line["ok"], false);

  // Whitespace alone counts as no prompt, also when it is piped in.
  ContextRun empty = context_for(home, {"--stdin"}, {}, " \n");
  EXPECT_EQ(empty.result.out, "{\"error\":\"instruction context requires a non-empty prompt\",\"ok\":false}\n");
}

// Standard input is read up to its bound and no further; beyond it the command says so.
TEST(InstructionsContextCommand, StandardInputBeyondItsBoundIsRefused) {
  TempDir home;
  // One byte over the bound: 8 << 20 is 8388608, the figure in the message, and 8388609 bytes are
  // sent.
  ContextRun over = context_for(home, {"--stdin"}, {}, std::string((8u << 20) + 1, 'a'));
  EXPECT_EQ(over.result.exit_code, 2);
  EXPECT_EQ(over.result.out, "{\"error\":\"read stdin: the prompt is larger than 8388608 bytes\",\"ok\":false}\n");
}

// The work grows with the prompt in step: four mebibytes of distinct words (each one a term of
// the full-text query, before) are answered in seconds, not minutes.
TEST(InstructionsContextCommand, ALongPromptOfDistinctWordsIsAnsweredPromptly) {
  TempDir home;
  std::string prompt;
  // The counter makes each word different. The loop ends just past 4194304 bytes, after roughly
  // 391,000 words, well below the 8 MiB bound on standard input.
  for (int i = 0; prompt.size() < (4u << 20); ++i) prompt += "word" + std::to_string(i) + " ";
  const auto start = std::chrono::steady_clock::now();
  // Called directly because context_for takes no timeout. The 90 seconds exceed the 60 allowed
  // below, so a run that is merely slow can finish and fail on its time.
  ProcessResult r = run_process({zorvik_bin(), "--cli-instructions-context", "--stdin"},
                                {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}},
                                 .stdin_text = prompt,
                                 .timeout_seconds = 90});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"ok\":true,")) << r.out.substr(0, 200);
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(InstructionsContextCommand, AnUnreadableStandardInputGivesTheSystemsText) {
  TempDir home;
  // A folder as standard input: opening it works, reading it fails with EISDIR.
  const std::string line = std::string("exec '") + zorvik_bin() + "' --cli-instructions-context --stdin < /";
  // With exec the command takes the shell's place, so the exit code is its own.
  ProcessResult r =
      run_process({"/bin/sh", "-c", line}, {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"error\":\"read stdin: Is a directory (os error 21)\",\"ok\":false}\n");
}

TEST(InstructionsContextCommand, AMissingPromptIsAnEmptyOne) {
  TempDir home;
  ContextRun run = context_for(home, {});
  EXPECT_EQ(run.result.exit_code, 2);
  EXPECT_EQ(run.line["error"], "instruction context requires a non-empty prompt");
  // The refusal comes before the data folder is created.
  EXPECT_FALSE(fs::exists(home.path() / ".zorvik-studio"));
}

}  // namespace
}  // namespace zorvik::test
