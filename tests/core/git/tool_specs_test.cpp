// The Git tools' specs: the readers' records, and the destructive action's capture recorded as
// the owner reviews it, run only from those facts and never under a changed program; the push
// runs only from the facts its admission bound.
#include <any>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/git/git_fixture.h"
#include "core/git/preflight.h"
#include "core/git/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;

const toolkit::ToolSpec& spec(std::string_view name) { return test::spec_named(tool_specs(), name); }

// Checks that the named tool's reader turns the arguments into exactly the expected record, whose
// type is deduced from the last argument.
template <typename Record>
void expect_read(std::string_view tool, const Json& args, const Record& expected) {
  test::expect_read(tool_specs(), tool, args, expected);
}

TEST(GitSpecs, ReadersTakeTheArgumentsOnce) {
  expect_read("git.status", {{"repoPath", "/r"}}, GitRepoArgs{"/r"});
  // Only the text items of a path list; staged only for true.
  expect_read("git.diff", {{"repoPath", "/r"}, {"staged", "yes"}, {"paths", {"a", 3, "b"}}},
              GitDiffArgs{"/r", false, {"a", "b"}});
  expect_read("git.diff", {{"repoPath", "/r"}, {"staged", true}}, GitDiffArgs{"/r", true, {}});
  // An optional argument of the wrong type counts as absent and is not refused, so the number 5
  // gives no initial branch.
  expect_read("git.init", {{"repoPath", "/r"}, {"initialBranch", 5}}, GitInitArgs{"/r", std::nullopt});
  expect_read("git.init", {{"repoPath", "/r"}, {"initialBranch", "trunk"}}, GitInitArgs{"/r", "trunk"});
  // Without paths and all in the arguments, both keep the defaults of the request record.
  expect_read("git.commit", {{"repoPath", "/r"}, {"message", "m"}},
              GitCommitRequest{.repo_path = "/r", .message = "m"});
  expect_read("git.commit", {{"repoPath", "/r"}, {"message", "m"}, {"paths", {"a"}}, {"all", true}},
              GitCommitRequest{.repo_path = "/r", .message = "m", .paths = {"a"}, .all = true});

  // A missing required argument is an error that names it. The two commit calls below each leave
  // out a different one, so both names are checked.
  EXPECT_EQ(spec("git.status").read(Json::object()).error(), toolkit::reader_defect("repoPath"));
  EXPECT_EQ(spec("git.commit").read({{"message", "m"}}).error(), toolkit::reader_defect("repoPath"));
  EXPECT_EQ(spec("git.commit").read({{"repoPath", "/r"}}).error(), toolkit::reader_defect("message"));
  // The push and the rewrite run from captured facts, never from arguments read for them.
  EXPECT_EQ(spec("git.push").read, nullptr);
  EXPECT_NE(spec("git.push").admit, nullptr);
  EXPECT_EQ(spec("git.rewrite").read, nullptr);
  // The two tools get their facts by different routes: the push through admit, the rewrite through
  // capture_material.
  EXPECT_NE(spec("git.rewrite").capture_material, nullptr);
}

// Both helpers take the host pin as a parameter, so that a test can capture under one pin and run
// under another.
class GitRewriteSpec : public GitRepoTest {
 protected:
  toolkit::HostPin pin = test::holding_pin();

  // The call holds only pointers to the arguments and the pin. Both must live until the capture
  // returns, which also holds for a temporary passed in by the caller.
  Result<toolkit::CapturedFacts> capture(const Json& args, const toolkit::HostPin& with) const {
    toolkit::PreflightCall call;
    call.tool_name = "git.rewrite";
    call.pin = &with;
    call.args = &args;
    return spec("git.rewrite").capture_material(call);
  }
  // A null pointer stands for a run without facts. The call gets no repository path or operation
  // here, so the facts are the only place the run can take them from.
  Result<Json> run(const std::any* facts, const toolkit::HostPin& with) const {
    auto call = test::spec_call(spec("git.rewrite"), with, {});
    call.facts = facts;
    return spec("git.rewrite").run(call);
  }
};

TEST_F(GitRewriteSpec, CapturesTheReviewedFactsAndRunsOnlyFromThem) {
  const fs::path repo = committed_repo("r");
  // The uncommitted edit shows whether a reset took place: the file reads "changed" before it and
  // "a" after it.
  write(repo / "a.txt", "changed\n");
  const Json args = {{"repoPath", repo.string()}, {"operation", "reset_hard"}};
  // The pin is checked at capture too, so a changed program cannot even produce facts for review.
  EXPECT_EQ(capture(args, test::moved_pin()).error().code, "host_integrity_failed");
  auto captured = capture(args, pin);
  ASSERT_TRUE(captured) << error_of(captured);
  // The pointer form of any_cast gives null for another type instead of throwing. The pointer
  // leads into captured, which has to outlive it.
  const auto* facts = std::any_cast<GitPreflightFacts>(&captured->value);
  ASSERT_NE(facts, nullptr);
  const std::string head = captured->json.at("commit").get<std::string>();
  // The target HEAD is resolved to a commit, which here equals the current one. The remote fields
  // are null because a hard reset involves no remote, and both Git directories are the same
  // because this is not a linked worktree.
  EXPECT_EQ(captured->json, (Json{{"repoPath", fs::canonical(repo).string()},
                                  {"gitDir", fs::canonical(repo / ".git").string()},
                                  {"gitCommonDir", fs::canonical(repo / ".git").string()},
                                  {"branch", "main"},
                                  {"commit", head},
                                  {"operation", "reset_hard"},
                                  {"target", "HEAD"},
                                  {"targetCommit", head},
                                  {"remote", nullptr},
                                  {"remoteUrl", nullptr},
                                  {"reference", nullptr},
                                  {"remoteCommit", nullptr},
                                  {"paths", Json::array()}}));
  EXPECT_EQ(facts->commit, head);

  // Without its facts, or under a program changed since the pin, nothing is reset.
  EXPECT_EQ(run(nullptr, pin).error(),
            toolkit::nothing_started(toolkit::missing_before_run("git.rewrite", "its destructive Git preflight")));
  EXPECT_TRUE(toolkit::nothing_was_started(run(&captured->value, test::moved_pin()).error()));
  // The reviewed JSON is wrapped in an any of the wrong type. It shows the same values as the
  // typed facts, but the run does not accept it in their place.
  const std::any json_form = captured->json;
  EXPECT_EQ(run(&json_form, pin).error().code, "internal_error");
  EXPECT_EQ(run(&captured->value, test::moved_pin()).error().code, "host_integrity_failed");
  // This has to come before the successful run, since only now does the old edit prove that none
  // of the refused runs reset anything.
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "changed\n");

  // The same facts still work after the refusals, so a refused run does not use them up.
  auto done = run(&captured->value, pin);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "a\n");
}

TEST(GitSpecs, PushRunsOnlyFromItsBoundFacts) {
  const auto pin = test::holding_pin();
  const auto& push = spec("git.push");
  auto call = test::spec_call(push, pin, {});
  // No facts have been set on the call yet, so the error names what is missing.
  EXPECT_EQ(push.run(call).error(), toolkit::missing_before_run("git.push", "its routine push facts"));
  // The call keeps only a pointer to this value, so it must stay alive through the run. The path
  // need not exist, because the run is refused for the type of its facts.
  const std::any json_form = Json{{"repoPath", "/r"}};
  call.facts = &json_form;
  EXPECT_EQ(push.run(call).error().code, "internal_error");
}

}  // namespace
}  // namespace zorvik::git
