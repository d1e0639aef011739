// Strict argument validation: the contracts' acceptance and refusal, the explanation the model
// is shown, and the plan check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/broker/argument_validation.h"
#include "core/broker/catalog.h"
#include "core/git/results.h"
#include "support/repeated_text.h"

namespace zorvik::broker {
namespace {

// Runs tool names and JSON arguments through the strict validator and pins three things: which
// calls a tool's contract accepts, which error a refusal carries, and which explanation the model
// is shown. The acceptance tables go through expect_cases, which looks at the verdict and the
// error code; exact messages are compared in separate tests. The validator works from the
// contracts, while the explanations are built from the catalogue's input schemas, so the two can
// differ about the same argument. The plan check joins them: it finds the tool, validates the call
// and reports a refusal in the schema's words.
Json validation_args_of(std::string_view text) { return parse_json_strict(text).value(); }

using zorvik::test::repeat;

// The args member is JSON text that gets parsed before validation, so it must be well formed even
// where a refusal is expected: accepted speaks of the tool's contract, not of the syntax.
struct ValidationCase {
  std::string tool;
  std::string args;
  bool accepted;
};

// Checks the verdict and, for a refusal, its error code. The checks are expectations, not
// assertions, so a mismatch does not end the loop and one run reports all the wrong cases of a
// table. A refusal table does not prove which rule refused, so a new case should break a single
// rule.
void expect_cases(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) {
    const auto result = build_tool_argument_validator(validation_args_of(c.args), c.tool);
    // Some cases carry thousands of bytes of text, so the failure label keeps the first 200 bytes
    // of the arguments.
    EXPECT_EQ(result.has_value(), c.accepted) << c.tool << " " << c.args.substr(0, 200);
    if (!result) {
      EXPECT_EQ(result.error().code, "invalid_args");
    }
  }
}

// Ties the two lists together: a tool added to the catalogue without a contract fails here by
// name. The last check covers the other direction, a name outside the catalogue that must have no
// contract.
TEST(ToolArgumentValidation, EveryCatalogueToolHasAnArgumentContract) {
  for (const auto& definition : local_tool_catalog())
    EXPECT_TRUE(has_argument_contract(definition.name)) << definition.name;
  EXPECT_FALSE(has_argument_contract("payments.execute"));
}

TEST(ToolArgumentValidation, RefusalMessagesNameTheFirstFailedStep) {
  const struct {
    std::string tool;
    std::string args;
    std::string message;
  } cases[] = {
      {"time.now", "[]", "local tool args must be an object"},
      {"time.now", "null", "local tool args must be an object"},
      {"channels.send", R"({"channelId":"x","text":"hi","userConfirmed":"yes"})",
       "legacy userConfirmed compatibility input must be a boolean when present"},
      {"time.now", R"({"userConfirmed":"yes"})",
       "legacy userConfirmed compatibility input must be a boolean when present"},
      {"time.now", R"({"userConfirmed":true})", "local tool arguments failed strict validation"},
      {"no.such.tool", "{}", "local tool arguments failed strict validation"},
      {"Time.now", "{}", "local tool arguments failed strict validation"},
  };
  for (const auto& c : cases) {
    const auto result = build_tool_argument_validator(validation_args_of(c.args), c.tool);
    // An assertion, because the next line reads the error, which exists only on a refusal.
    ASSERT_FALSE(result) << c.tool << c.args;
    EXPECT_EQ(result.error(), (Error{"invalid_args", c.message})) << c.tool << c.args;
  }
}

TEST(ToolArgumentValidation, UserConfirmedIsAcceptedOnlyWhereTheContractListsIt) {
  // A well-typed flag is still an unexpected key where the contract does not list it:
  // channels.send takes it and telegram.notify refuses it, though the rest of the call is fine.
  // Within the Git tools it also varies, as git.status and git.diff take it and git.rewrite does
  // not.
  expect_cases({
      {"channels.send", R"({"channelId":"tg","text":"hi","userConfirmed":true})", true},
      {"telegram.notify", R"({"text":"hi","userConfirmed":true})", false},
      {"telegram.notify", R"({"text":"hi"})", true},
      {"git.status", R"({"repoPath":"/r","userConfirmed":true})", true},
      {"git.diff", R"({"repoPath":"/r","paths":["a"],"staged":true,"userConfirmed":true})", true},
      {"git.rewrite", R"({"repoPath":"/r","operation":"reset_hard"})", true},
      {"git.rewrite", R"({"repoPath":"/r","operation":"reset_hard","userConfirmed":true})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":"rebase"})", false},
      {"git.commit", R"({"repoPath":"/r"})", false},
      {"git.status", R"({"repoPath":5})", false},
      // The typed records check no lengths.
      {"git.status", R"({"repoPath":""})", true},
      {"runtime.status", "{}", true},
      {"runtime.status", R"({"x":1})", false},
  });
}

// Where a Git record takes null for "none" and where it refuses null; the operation's names
// exactly, or the one-member object form.
TEST(ToolArgumentValidation, GitRecordsReadNullAndOperationsAsTheirRecordsSay) {
  // Null is judged field by field. In git.commit a null paths means none, yet a null all is
  // refused; in git.diff a null paths is refused as well. The object form of an operation needs
  // exactly one known name whose value is null, so an empty object, a second name or the value 1
  // fails.
  expect_cases({
      {"git.status", R"({})", false},
      {"git.status", R"({"repoPath":"/r","extra":1})", false},
      {"git.status", R"({"repoPath":null})", false},
      {"git.diff", R"({"repoPath":"/r","paths":null})", false},
      {"git.diff", R"({"repoPath":"/r","staged":null})", false},
      {"git.commit", R"({"repoPath":"/r","message":"m","paths":null})", true},
      {"git.commit", R"({"repoPath":"/r","message":"m","paths":["a",1]})", false},
      {"git.commit", R"({"repoPath":"/r","message":"m","all":"true"})", false},
      {"git.commit", R"({"repoPath":"/r","message":"m","all":null})", false},
      {"git.init", R"({"repoPath":"/r","initialBranch":null})", true},
      {"git.init", R"({"repoPath":"/r","initialBranch":1})", false},
      {"git.push", R"({"repoPath":"/r","remote":null,"userConfirmed":false})", true},
      {"git.push", R"({"repoPath":"/r","userConfirmed":"true"})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":"delete_branch","target":null,"remote":null})", true},
      {"git.rewrite", R"({"repoPath":"/r","operation":{"reset_hard":null}})", true},
      {"git.rewrite", R"({"repoPath":"/r","operation":{"reset_hard":1}})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":{"reset_hard":null,"clean_untracked":null}})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":{}})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":{"rebase":null}})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":"Reset_Hard"})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":null})", false},
      {"git.rewrite", R"({"repoPath":"/r","operation":["reset_hard"]})", false},
  });
}

// The contract admits exactly the Git area's destructive operations, by name and in the object form.
TEST(ToolArgumentValidation, TheGitOperationWordsAreTheGitAreasOwn) {
  // Walks the Git area's own list instead of a copy, so an operation added there without being
  // admitted by the contract fails here.
  for (const std::string_view name : git::kDestructiveGitOperationNames) {
    const std::string word(name);
    EXPECT_TRUE(build_tool_argument_validator(Json{{"repoPath", "/r"}, {"operation", word}}, "git.rewrite")) << word;
    // The inner braces build an object with one member, the operation's name mapped to null, which
    // is the second spelling the contract takes.
    EXPECT_TRUE(
        build_tool_argument_validator(Json{{"repoPath", "/r"}, {"operation", {{word, nullptr}}}}, "git.rewrite"))
        << word;
  }
}

// Pairs inputs on both sides of a limit, using a two-byte character to tell the units apart. The
// 4000 accented characters pass in telegram.notify, and one more letter fails, so that rule counts
// characters. The same text is 8000 bytes and fails in image.create, where 4000 plain letters
// pass, so that rule counts bytes.
TEST(ToolArgumentValidation, LengthsCountCharactersOrBytesAsEachRuleSays) {
  const std::string e_acute_4000 = repeat("\xC3\xA9", 4000);  // 4000 characters, 8000 bytes
  const std::string e_acute_65 = repeat("\xC3\xA9", 65);      // 65 characters, 130 bytes
  expect_cases({
      {"telegram.notify", R"({"text":")" + e_acute_4000 + R"("})", true},
      {"telegram.notify", R"({"text":")" + e_acute_4000 + R"(x"})", false},
      {"image.create", R"({"prompt":")" + e_acute_4000 + R"(","outputPath":"/o.png"})", false},
      {"image.create", R"({"prompt":")" + repeat("a", 4000) + R"(","outputPath":"/o.png"})", true},
      {"tools.authored.review", R"({"name":")" + e_acute_65 + R"("})", false},
      {"tools.authored.review", R"({"name":")" + repeat("a", 128) + R"("})", true},
      // Three spaces: blank, so every non-blank rule refuses; non-empty accepts.
      {"telegram.notify", R"({"text":"   "})", false},
      {"keyboard.type", R"({"text":"   "})", true},
      {"keyboard.type", R"({"text":""})", false},
      {"archivon.embed", R"({"root":"   "})", true},
      {"skills.save", R"({"name":"s","content":" "})", true},
      {"vault.save", R"({"name":"n","label":""})", false},
      {"vault.save", R"({"name":"n"})", true},
      {"calendar.create", R"({"title":"t","start":"2026-01-01T10:00:00","end":"2026-01-01T11:00:00"})", true},
      {"calendar.create", R"({"title":"t","start":"2026-01-01T10:00","end":"2026-01-01T11:00:00"})", false},
      {"files.read", R"({"path":")" + repeat("a", 4096) + R"("})", true},
      {"files.read", R"({"path":")" + repeat("\xC3\xA9", 2049) + R"("})", false},
      {"files.read", R"({"path":"a\u0000b"})", false},
      {"shell.run", R"({"command":"ls","cwd":"a\u0000"})", false},
      {"shell.run", R"({"command":"ls","args":["-l","a\u0000"]})", false},
      {"browser.fill", R"({"ref":1,"text":"a\u0000"})", false},
      {"browser.fill", R"({"ref":1,"text":""})", true},
  });
}

TEST(ToolArgumentValidation, NumbersKeepTheirForms) {
  // An integer rule looks at how the number is written, not just at its value: 5 passes, but 5.0
  // and 1e1 are floating-point forms and fail although 5 and 10 lie within the limit. A ref must
  // fit 32 unsigned bits, so 4294967295 passes and 4294967296 fails. Cursor positions and
  // movements accept fractions, and the movement bound applies to the real value, so 20000.5 is
  // refused. The lowest offset differs by tool: files.read refuses 0, documents.read accepts it.
  expect_cases({
      {"archivon.search", R"({"query":"q","limit":5})", true},
      {"archivon.search", R"({"query":"q","limit":5.0})", false},
      {"archivon.search", R"({"query":"q","limit":1e1})", false},
      {"archivon.search", R"({"query":"q","limit":-5})", false},
      {"archivon.search", R"({"query":"q","limit":51})", false},
      {"archivon.search", R"({"query":"q","limit":"5"})", false},
      {"files.read", R"({"path":"/a","offset":10000000000})", true},
      {"files.read", R"({"path":"/a","offset":0})", false},
      {"documents.read", R"({"path":"/a","offsetChars":0})", true},
      {"browser.click", R"({"ref":4294967295})", true},
      {"browser.click", R"({"ref":4294967296})", false},
      {"cursor.move", R"({"x":1.5,"y":-3})", true},
      {"cursor.moveRelative", R"({"dx":20000,"dy":-20000.0})", true},
      {"cursor.moveRelative", R"({"dx":20000.5,"dy":0})", false},
      {"cursor.move", R"({"x":"1","y":0})", false},
  });
}

TEST(ToolArgumentValidation, CrossKeyConditions) {
  // These rules depend on several keys at once. An edit takes either the oldText and newText pair
  // or a non-empty edits list; both forms together, neither of them, or half of the pair is
  // refused. A scroll needs at least one axis that is not zero, and null counts as an absent axis,
  // so a null vertical passes beside a horizontal of -1 and fails alone.
  expect_cases({
      // One of two forms in files.edit.
      {"files.edit", R"({"path":"/a","oldText":"x","newText":"y"})", true},
      {"files.edit", R"({"path":"/a","edits":[{"oldText":"x","newText":""}]})", true},
      {"files.edit", R"({"path":"/a","oldText":"x","newText":"y","edits":[{"oldText":"x","newText":"y"}]})", false},
      {"files.edit", R"({"path":"/a"})", false},
      {"files.edit", R"({"path":"/a","oldText":"x"})", false},
      {"files.edit", R"({"path":"/a","newText":"y"})", false},
      {"files.edit", R"({"path":"/a","oldText":"","newText":"y"})", false},
      {"files.edit", R"({"path":"/a","edits":[]})", false},
      {"files.edit", R"({"path":"/a","edits":[{"oldText":"x","newText":"y","extra":1}]})", false},
      // Scroll amounts.
      {"cursor.scroll", "{}", false},
      {"cursor.scroll", R"({"vertical":0,"horizontal":3})", true},
      {"cursor.scroll", R"({"vertical":2.5})", false},
      {"cursor.scroll", R"({"vertical":-10000})", true},
      {"cursor.scroll", R"({"vertical":10001})", false},
      {"cursor.scroll", R"({"vertical":null,"horizontal":-1})", true},
      {"cursor.scroll", R"({"vertical":null})", false},
      {"cursor.scroll", R"({"vertical":0,"horizontal":0})", false},
  });
}

TEST(ToolArgumentValidation, StructuredRules) {
  // Neighbouring cases show where similar rules part. The web.fetch check of the scheme is
  // case-sensitive while browser.open also takes HTTPS in capitals, but browser.open refuses a
  // space in the address. An archivon.index root must start at the file system's root, so a
  // relative path, a tilde and a drive letter fail. An apps.launch name may have spaces around it
  // but may not be a path or hold the control character U+0085. In a channel adapter's spec the
  // send part is required and checked for unknown keys, while a receive of 5 passes.
  expect_cases({
      {"screen.capture", "{}", true},
      {"screen.capture", R"({"path":"/tmp/a.png"})", true},
      {"screen.capture", R"({"path":"/tmp/a.png","x":1})", false},
      {"mcp.call", R"({"server":"s","tool":"t","arguments":[1]})", false},
      {"mcp.call", R"({"server":"s","tool":"t","arguments":null})", true},
      {"mcp.add", R"({"name":"my server","url":"https://x"})", false},
      {"mcp.add", R"({"name":"my-server_1.0","url":"https://x"})", true},
      {"web.fetch", R"({"url":"HTTPS://example.com"})", false},
      {"web.fetch", R"({"url":"http://"})", true},
      {"browser.open", R"({"url":"HTTPS://example.com"})", true},
      {"browser.open", R"({"url":"http://"})", true},
      {"browser.open", R"({"url":"https://exa mple.com"})", false},
      {"browser.open", R"({"url":"ftp://example.com"})", false},
      {"archivon.index", R"({"root":"docs"})", false},
      {"archivon.index", R"({"root":"~/docs"})", false},
      {"archivon.index", R"({"root":"C:\\docs"})", false},
      {"archivon.index", R"({"root":"/home/u/docs","skipDirNames":["node_modules"]})", true},
      {"apps.launch", R"({"name":" Files "})", true},
      {"apps.launch", R"({"name":"../bin/sh"})", false},
      {"apps.launch", R"({"name":"a\u0085b"})", false},
      {"channels.connect", R"({"channelId":"-tg"})", true},
      {"channels.connect", R"({"channelId":"Tg"})", false},
      {"channels.adapter.save", R"({"spec":{"id":"-x","send":{"url":"u"},"receive":5}})", true},
      {"channels.adapter.save", R"({"spec":{"id":"x"}})", false},
      {"channels.adapter.save", R"({"spec":{"send":{"url":"u","verb":"POST"}}})", false},
      {"channels.adapter.save", R"({"spec":{"send":{},"receive":{"pollPath":"p"}}})", false},
      {"keyboard.press", R"({"key":"a","modifiers":{"shift":true}})", true},
      {"keyboard.press", R"({"key":"a","modifiers":{"shift":"true"}})", false},
      {"keyboard.press", R"({"key":"a","modifiers":{"meta":true}})", false},
      {"mail.draft", R"({"to":"a@b","subject":"","body":""})", true},
      {"mail.draft", R"({"to":"ab","subject":"","body":""})", false},
      {"mail.draft", R"({"to":"a@b","subject":""})", false},
      {"documents.write", R"({"outputPath":"/a.docx","blocks":[{"type":"bullets","items":["x"],"level":3}]})", true},
      {"documents.write", R"({"outputPath":"/a.docx","blocks":[{"type":"table"}]})", false},
      {"documents.write", R"({"outputPath":"/a.docx","blocks":[{"type":"bullets","items":[""]}]})", false},
      {"memory.read", R"({"name":"notes.md"})", true},
      {"memory.read", R"({"name":"other.md"})", false},
      {"vault.get", R"({"name":"gh+work@x.y_z"})", true},
      {"vault.get", R"({"name":"gh work"})", false},
      {"agents.save", R"({"name":"_a","content":"c"})", false},
      {"tools.authored.save", R"({"name":"t","content":"c","extension":"PY","description":"d"})", false},
      {"jobs.create", R"({"goal":"g","dependsOn":["a","b"],"origin":"telegram"})", true},
      {"jobs.create", R"({"goal":"g","label":")" + repeat("l", 128) + R"("})", true},
      {"image.remix", R"({"prompt":"p","referencePaths":[],"outputPath":"/o"})", false},
  });
}

TEST(ToolArgumentValidation, ExplanationsFollowTheSchema) {
  // Pins whole sentences, so a change of wording, quoting or order fails. Unexpected names come
  // first, then missing ones, and the accepted names are listed alphabetically. The sentence about
  // a wrong type or range appears when no name is at fault: git.status with a numeric repoPath and
  // a userConfirmed reports just the unexpected key, one its contract accepts but its schema does
  // not list. A tool without properties has an empty list, which leaves "only ." at the end. The
  // archivon.search refusal adds advice on indexing first, and a name of 70 characters is cut to
  // 64.
  const struct {
    std::string tool;
    std::string args;
    std::string explanation;
  } cases[] = {
      {"files.read", R"({"encoding":"utf-8"})",
       "files.read rejected: unexpected argument 'encoding'; missing required argument 'path'. It accepts only "
       "'limit', 'offset', 'path'."},
      {"files.read", R"({"path":"/a","offset":0})",
       "files.read rejected: an argument value was the wrong type or out of range. It accepts only 'limit', 'offset', "
       "'path'."},
      {"time.now", R"({"b":1,"a":2})", "time.now rejected: unexpected argument 'a', 'b'. It accepts only ."},
      {"time.now", "[1]", "time.now requires a JSON object of arguments"},
      {"git.status", R"({"repoPath":5,"userConfirmed":true})",
       "git.status rejected: unexpected argument 'userConfirmed'. It accepts only 'repoPath'."},
      {"archivon.search", R"({"query":"q","Folder":"/x"})",
       "archivon.search rejected: unexpected argument 'Folder'. It accepts only 'limit', 'query'. archivon.search "
       "only queries what is already indexed. To reach a folder, first call archivon.index with "
       "{\"root\":\"<absolute path>\"}, then call archivon.search with {\"query\":\"<terms>\"}."},
      {"files.search", R"({"query":"q","path":"/a","dir":"/x"})",
       "files.search rejected: unexpected argument 'dir'. It accepts only 'caseSensitive', 'includeIgnored', "
       "'maxResults', 'path', 'query', 'suffix'."},
      {"time.now", R"({")" + repeat("k", 70) + R"(":1})",
       "time.now rejected: unexpected argument '" + repeat("k", 64) + "'. It accepts only ."},
  };
  for (const auto& c : cases) {
    const auto* definition = find_local_tool(c.tool);
    // Stops here if the name is not in the catalogue, since the pointer is dereferenced below.
    ASSERT_TRUE(definition);
    EXPECT_EQ(validate_against_schema(*definition, validation_args_of(c.args)), c.explanation);
  }
  // A definition built by hand, as a schema that does not parse cannot be had from the real
  // catalogue. The explanation then falls back to a general sentence with the tool's name.
  LocalToolDefinition broken{.name = "broken.tool", .input_schema = "{not json"};
  EXPECT_EQ(validate_against_schema(broken, Json::object()), "broken.tool arguments failed strict validation");
}

TEST(ToolArgumentValidation, PlanCheckReportsUnknownToolsAndExplainsRefusals) {
  // An accepted call gives nullopt. The first argument is the call's position in the plan; it has
  // no part in the verdict and comes back in the problem, as 2 does for the misspelt tool below.
  EXPECT_EQ(check_tool_in_agent_catalog(3, "files.read", validation_args_of(R"({"path":"/a"})")), std::nullopt);
  // Never offered to the model, but still catalogued.
  EXPECT_EQ(check_tool_in_agent_catalog(0, "runtime.restart", validation_args_of(R"({"reason":"r"})")), std::nullopt);
  EXPECT_EQ(check_tool_in_agent_catalog(2, "files.reed", Json::object()),
            (ToolCallProblem{2, "tool 'files.reed' is not in the agent catalog"}));
  // The validator refuses this call for the type of the flag, but the plan check reports the
  // schema's explanation, which names the key as unexpected.
  EXPECT_EQ(check_tool_in_agent_catalog(1, "time.now", validation_args_of(R"({"userConfirmed":"yes"})")),
            (ToolCallProblem{1, "time.now rejected: unexpected argument 'userConfirmed'. It accepts only ."}));
}

}  // namespace
}  // namespace zorvik::broker
