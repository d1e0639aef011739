// The output shape contracts: which outputs each tool's contract accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/output_shape.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

// Parses strictly, so a typing error in a case's JSON surfaces as a failed parse and cannot pass
// for an output that the contract refused.
Json out(std::string_view text) { return parse_json_strict(text).value(); }

const std::string kHex64 = std::string(64, 'a');
const std::string kAsset = "local-file:sha256:" + std::string(64, 'b');
// Differs from kAsset only in the case of its hex digits. Some contracts accept that and others do
// not, as ValueRules shows for image.edit and files.copy.
const std::string kAssetUpper = "local-file:sha256:" + std::string(64, 'B');

struct ShapeCase {
  std::string tool;
  // Kept as JSON text so that a case can spell out exactly what a tool might send, including
  // numbers beyond the range of a signed 64-bit integer.
  std::string output;
  bool matches;
};

void expect_shapes(const std::vector<ShapeCase>& cases) {
  // The message carries the tool and its output, because the line number reported would be the
  // same for each case in the table.
  for (const auto& c : cases)
    EXPECT_EQ(check_tool_output_shape(c.tool, out(c.output)), c.matches) << c.tool << " " << c.output;
}

// Walks the catalogue itself instead of a list of names, so a tool added there without a contract
// fails here.
TEST(ToolOutputShape, EveryCatalogueToolHasAnOutputContract) {
  for (const auto& definition : local_tool_catalog())
    EXPECT_TRUE(has_output_contract(definition.name)) << definition.name;
}

// Names are matched with regard to case, and a name without a contract refuses even an empty
// object. Contracts also differ in how they treat extra keys: cursor.click refuses one it does not
// know, while files.read lets it through.
TEST(ToolOutputShape, NamesAndKeyRules) {
  // Optional keys are the middle ground. browser.extract takes `safety` but not `other`, and
  // apps.launch takes `sha256` but not `pid`. A required key that is missing, or a flag with the
  // wrong value such as "clicked":false, is refused. An app name made up of blanks counts as no
  // name.
  expect_shapes({
      {"payments.execute", "{}", false},
      {"no.such.tool", "{}", false},
      {"Cursor.click", R"({"clicked":true})", false},
      {"cursor.click", R"({"clicked":true})", true},
      {"cursor.click", R"({"clicked":true,"x":1})", false},
      {"cursor.click", R"({"clicked":false})", false},
      {"files.read",
       R"({"path":"/a","content":"","totalLines":0,"totalLinesExact":true,"truncated":false,"extra":[1]})", true},
      {"files.read", R"({"path":"/a","content":"","totalLines":-1,"totalLinesExact":true,"truncated":false})", false},
      {"files.read", R"({"path":"/a","content":"","totalLines":0,"truncated":false})", false},
      {"browser.extract", R"({"url":"u","title":"t","text":"x","chars":1,"truncated":false})", true},
      {"browser.extract", R"({"url":"u","title":"t","text":"x","chars":1,"truncated":false,"safety":{}})", true},
      {"browser.extract", R"({"url":"u","title":"t","text":"x","chars":1,"truncated":false,"other":{}})", false},
      {"apps.launch", R"({"app":"Files","launched":true})", true},
      {"apps.launch", R"({"app":"Files","launched":true,"sha256":")" + kHex64 + R"("})", true},
      {"apps.launch", R"({"app":"Files","launched":true,"pid":3})", false},
      {"apps.launch", R"({"app":" ","launched":true})", false},
  });
}

// Most cases come in pairs, one on each side of a limit. The telegram.notify length allows 1 to
// 4000, so 0 and 4001 fail. The os text may have 128 characters but not 129. A browser ref may be
// 4294967295, the largest unsigned 32-bit value, but not one more. The scroll distance
// 9223372036854775808 is one past the signed 64-bit range.
TEST(ToolOutputShape, ValueRules) {
  // Similar values are not held to one common rule. image.edit takes an asset id with upper-case
  // digits, or with nothing after the prefix, while files.copy refuses the upper-case one. Two
  // spellings of a key are accepted for Telegram, but a string in `chatId` is not saved by a valid
  // `chat_id` beside it. The URL scheme is compared without regard to case, and a UUID may stand
  // in braces.
  expect_shapes({
      {"files.write", R"({"path":"/a","bytes":1,"created":true,"rollbackReference":"rollback-v2-x"})", true},
      {"files.write", R"({"path":"/a","bytes":1,"created":true,"rollbackReference":"rollback-v3-x"})", false},
      {"files.write", R"({"path":"/a","bytes":1,"created":true})", false},
      {"image.edit", R"({"assetId":"local-file:sha256:","path":"/a","operation":"create","bytes":3})", true},
      {"image.edit", R"({"assetId":")" + kAssetUpper + R"(","path":"/a","operation":"edit","bytes":3})", true},
      {"image.edit", R"({"assetId":"x","path":"/a","operation":"edit","bytes":3})", false},
      {"files.copy", R"({"from":"/a","to":"/b","bytes":0,"assetId":")" + kAsset + R"("})", true},
      {"files.copy", R"({"from":"/a","to":"/b","bytes":0,"assetId":")" + kAssetUpper + R"("})", false},
      {"runtime.restart", R"({"restarted":true,"reasonDigest":")" + std::string(64, 'F') + R"("})", true},
      {"runtime.restart", R"({"restarted":true,"reasonDigest":")" + std::string(64, 'g') + R"("})", false},
      {"telegram.notify", R"({"delivered":true,"chatId":-100,"chars":4000})", true},
      {"telegram.notify", R"({"delivered":true,"chat_id":5,"chars":1})", true},
      {"telegram.notify", R"({"delivered":true,"chatId":1,"chars":4001})", false},
      {"telegram.notify", R"({"delivered":true,"chatId":1,"chars":0})", false},
      {"telegram.notify", R"({"delivered":true,"chatId":"12","chat_id":12,"chars":1})", false},
      {"telegram.status", R"({"enabled":true,"paired":false,"awaiting_pairing_code":true,"bot_username":null})", true},
      {"telegram.status", R"({"enabled":true,"paired":false,"awaitingPairingCode":true})", true},
      {"telegram.status", R"({"enabled":true,"paired":false,"awaitingPairingCode":true,"botUsername":3})", false},
      {"keyboard.type", R"({"typedChars":0})", false},
      {"keyboard.type", R"({"typedChars":2})", true},
      {"cursor.scroll", R"({"scrolled":true,"horizontal":0,"vertical":-3})", true},
      {"cursor.scroll", R"({"scrolled":true,"horizontal":0,"vertical":9223372036854775808})", false},
      {"browser.click", R"({"clicked":true,"ref":4294967295,"tag":"a"})", true},
      {"browser.click", R"({"clicked":true,"ref":4294967296,"tag":"a"})", false},
      {"runtime.status", R"({"appVersion":"1","os":")" + std::string(128, 'l') + R"(","architecture":"x86_64"})", true},
      {"runtime.status", R"({"appVersion":"1","os":")" + std::string(129, 'l') + R"(","architecture":"x86_64"})",
       false},
      {"cursor.position", R"({"x":1.5,"y":-2})", true},
      {"browser.open", R"({"opened":true,"url":"HTTPS://x"})", true},
      {"browser.open", R"({"opened":true,"url":"file:///x"})", false},
      {"security.rotateDeviceIdentity",
       R"({"transactionId":"{0f8fad5b-d9cb-469f-a165-70867728950e}","oldDeviceSha256":")" + kHex64 +
           R"(","newDeviceId":"device-0123456789","newDeviceSha256":")" + kHex64 +
           R"(","phase":"committed","reonboardingRequired":true,"globalHaltReleased":false})",
       true},
      {"security.rotateDeviceIdentity",
       R"({"transactionId":"not-a-uuid","oldDeviceSha256":")" + kHex64 + R"(","newDeviceId":"device-0123456789",
           "newDeviceSha256":")" +
           kHex64 + R"(","phase":"committed","reonboardingRequired":true,"globalHaltReleased":false})",
       false},
  });
}

TEST(ToolOutputShape, ListsAndAlternatives) {
  // Worded like the marker that truncate_tool_output puts at the end of a shortened list,
  // including the ellipsis bytes in front.
  const std::string marker = "\xE2\x80\xA6[truncated: 3 more entries omitted. Narrow the request.]";
  const std::string element = R"({"ref":1,"tag":"a","name":"Go"})";
  // jobs.status takes either one `job` or a list of `jobs`, not both together, and an entry
  // without its goal is refused. shell.run must say whether it was truncated; the accepted
  // truncated case names both log paths, one of them null. The vault cases guard secrets: a
  // `password` key is refused even when its value is null, and so are notes in a listing.
  // mcp.servers may say that a server has authentication but may not include it.
  expect_shapes({
      {"browser.snapshot",
       R"({"url":"u","title":"t","elementCount":2,"elements":[)" + element + R"(,")" + marker + R"("]})", true},
      {"browser.snapshot",
       R"({"url":"u","title":"t","elementCount":2,"elements":[")" + marker + R"(",)" + element + R"(]})", false},
      {"browser.snapshot", R"({"url":"u","title":"t","elementCount":0,"elements":[]})", true},
      {"agents.list", R"({"agents":[{"name":"a","path":"/p","headline":"h"},")" + marker + R"("]})", false},
      {"agents.list", R"({"agents":[{"name":"a","path":"/p","headline":"h"}]})", true},
      {"jobs.status", R"({"job":{"id":"1","status":"s","goal":"g"}})", true},
      {"jobs.status", R"({"jobs":[]})", true},
      {"jobs.status", R"({"jobs":[{"id":"1","status":"s"}]})", false},
      {"jobs.status", R"({"job":{"id":"1","status":"s","goal":"g"},"jobs":[]})", false},
      {"shell.run", R"({"truncated":true,"stdoutPath":null,"stderrPath":"/l","command":"c","args":[],"cwd":"",
          "stdout":"","stderr":"","timedOut":false,"halted":false,"approvalPending":false,"durationMs":1,
          "stdoutBytes":1,"stderrBytes":1,"stdoutOmittedBytes":0,"stderrOmittedBytes":7})",
       true},
      {"shell.run", R"({"truncated":true,"command":"c","args":[],"cwd":"","stdout":"","stderr":"","timedOut":false,
          "halted":false,"approvalPending":false,"durationMs":1,"stdoutBytes":1,"stderrBytes":1,
          "stdoutOmittedBytes":0,"stderrOmittedBytes":0})",
       false},
      {"shell.run", R"({"command":"c","args":[],"cwd":"","stdout":"","stderr":"","timedOut":false,
          "halted":false,"approvalPending":false,"durationMs":1,"stdoutBytes":1,"stderrBytes":1,
          "stdoutOmittedBytes":0,"stderrOmittedBytes":0})",
       false},
      // The omitted counts are always there, and never negative.
      {"shell.run", R"({"truncated":false,"command":"c","args":[],"cwd":"","stdout":"","stderr":"","timedOut":false,
          "halted":false,"approvalPending":false,"durationMs":1,"stdoutBytes":1,"stderrBytes":1,
          "stdoutOmittedBytes":0,"stderrOmittedBytes":0})",
       true},
      {"shell.run", R"({"truncated":false,"command":"c","args":[],"cwd":"","stdout":"","stderr":"","timedOut":false,
          "halted":false,"approvalPending":false,"durationMs":1,"stdoutBytes":1,"stderrBytes":1,
          "stdoutOmittedBytes":0})",
       false},
      {"shell.run", R"({"truncated":false,"command":"c","args":[],"cwd":"","stdout":"","stderr":"","timedOut":false,
          "halted":false,"approvalPending":false,"durationMs":1,"stdoutBytes":1,"stderrBytes":1,
          "stdoutOmittedBytes":-1,"stderrOmittedBytes":0})",
       false},
      {"vault.get", R"({"consented":true,"secretDisplayed":false,"secretHeldHostSideOnly":true,
          "retrieved":{"password":true,"totp":false,"notes":false},"name":"n"})",
       true},
      {"vault.get", R"({"consented":true,"secretDisplayed":false,"secretHeldHostSideOnly":true,
          "retrieved":{"password":true,"totp":false,"notes":false},"name":"n","password":null})",
       false},
      {"vault.list", R"({"decrypted":false,"entries":[{"name":"n","notes":"x"}]})", false},
      {"mcp.servers", R"({"configPath":"/c","servers":[{"name":"n","transport":"http","url":"u","hasAuth":true}]})",
       true},
      {"mcp.servers",
       R"({"configPath":"/c","servers":[{"name":"n","transport":"http","url":"u","hasAuth":true,"auth":{}}]})", false},
  });
}

// The accepted path must lie directly in the capture folder and end in lower-case .png, and the
// file may not be empty. Each refused case breaks one of these rules and keeps the others.
TEST(ToolOutputShape, CapturePathsLiveInTheCaptureFolder) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  // Built from the same HOME that the check reads, so the test does not depend on the machine's
  // real home folder.
  const std::string folder = home.path().string() + "/.zorvik-studio/captures/";
  expect_shapes({
      {"screen.capture", R"({"bytes":10,"path":")" + folder + R"(shot.png"})", true},
      {"screen.capture", R"({"bytes":10,"path":")" + folder + R"(shot.PNG"})", false},
      {"screen.capture", R"({"bytes":10,"path":")" + folder + R"(sub/shot.png"})", false},
      {"screen.capture", R"({"bytes":0,"path":")" + folder + R"(shot.png"})", false},
      {"screen.capture", R"({"bytes":10,"path":"/tmp/shot.png"})", false},
  });
  // A blank HOME counts as unset: the folder comes from USERPROFILE; with neither, nothing fits.
  const Json elsewhere = out(R"({"bytes":1,"path":"/users/other/.zorvik-studio/captures/a.png"})");
  // Declared after `home_env`, so it takes effect over it and is undone first, because locals are
  // destroyed in reverse order.
  test::ScopedEnv blank_home("HOME", "   ");
  {
    // The inner block ends this setting before the last check, which needs USERPROFILE to be
    // absent.
    test::ScopedEnv profile("USERPROFILE", "/users/other");
    EXPECT_TRUE(check_tool_output_shape("screen.capture", elsewhere));
  }
  // Removed explicitly, since the machine running the test may have one of its own. The same
  // output that was accepted a moment ago is now refused, which shows that the folder is worked
  // out anew at each check.
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_FALSE(check_tool_output_shape("screen.capture", elsewhere));
}

}  // namespace
}  // namespace zorvik::broker
