// The input backend status: the variable read afresh on every call, its normalisation, and the
// exact compact answer in its key order.
#include <gtest/gtest.h>

#include "core/desktop_control/commands.h"
#include "core/desktop_control/input_backend.h"
#include "support/test_support.h"

namespace zorvik::desktop_control {
namespace {

// Sends the request with empty arguments. A refused call fails the expectation but still returns
// the error's own JSON, so the caller's comparison shows what went wrong instead of reading a
// value that isn't there.
std::string status_text() {
  const Json no_arguments = Json::object();
  const foundation::CommandOutcome answer =
      input_backend_status_body(foundation::CommandRequest{.name = "input_backend_status", .args = no_arguments});
  EXPECT_TRUE(answer.has_value());
  return answer ? answer->dump() : answer.error().dump();
}

TEST(InputBackendStatus, TheVariableChoosesTheReasonAndInjectionStaysActive) {
  // Shared by every case, because the variable changes only the reason. It starts with a comma
  // since each head leaves the outer object open, and its last brace closes that object.
  const std::string tail =
      R"(,"capabilities":{"applications":true,"globalHotkeys":true,"rawInputClients":false,"secureDesktop":false},)"
      R"("virtualHidSupported":true,"virtualHidAvailable":false})";
  const std::string fell_back_hid =
      R"({"active":"injection","reason":{"fellBack":{"wanted":"virtualHid","because":"no virtual HID device is installed"}})";
  struct Case {
    // No value means the variable is unset, which is a different input from an empty string,
    // though both must answer "default".
    std::optional<std::string> value;
    std::string head;
  };
  // Blank text, including the ideographic space U+3000, and bytes that are not UTF-8 count as no
  // choice. Matching ignores case, outer blanks, hyphens and underscores, so " in-jection " is a
  // request for injection. An unknown value is quoted with only its outer blanks removed: " Mouse
  // " becomes Mouse, while Virtual_H-ID! keeps its case and separators.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"active":"injection","reason":"default")"},
      {"", R"({"active":"injection","reason":"default")"},
      {" \t\u3000", R"({"active":"injection","reason":"default")"},
      {"\xff\xfe", R"({"active":"injection","reason":"default")"},
      {"INJECTION", R"({"active":"injection","reason":"requested")"},
      {" in-jection ", R"({"active":"injection","reason":"requested")"},
      {"in_jection", R"({"active":"injection","reason":"requested")"},
      {"virtualHid", fell_back_hid},
      {"virtual-hid", fell_back_hid},
      {"VIRTUAL_HID", fell_back_hid},
      {"HID", fell_back_hid},
      {"hid2",
       R"({"active":"injection","reason":{"fellBack":{"wanted":"unknown","because":"QUILLMERE_INPUT_BACKEND=hid2 is not a known backend"}})"},
      {" Mouse ",
       R"({"active":"injection","reason":{"fellBack":{"wanted":"unknown","because":"QUILLMERE_INPUT_BACKEND=Mouse is not a known backend"}})"},
      {"Virtual_H-ID!",
       R"({"active":"injection","reason":{"fellBack":{"wanted":"unknown","because":"QUILLMERE_INPUT_BACKEND=Virtual_H-ID! is not a known backend"}})"},
  };
  // One after another in one process: each answer shows the value set just before it.
  for (const auto& c : cases) {
    const test::ScopedEnv env("QUILLMERE_INPUT_BACKEND", c.value);
    EXPECT_EQ(status_text(), c.head + tail) << c.value.value_or("(unset)");
  }
}

// Hands the selection straight to the JSON builder, since every value of the variable above ends
// in injection. rawInputClients follows the active backend and turns true, while
// virtualHidAvailable stays false.
TEST(InputBackendStatus, AnActiveVirtualDeviceWouldReachRawInputClients) {
  const OrderedJson answer =
      input_backend_status_json({InputBackend::virtual_hid, InputBackendNotOnThisPlatform{"virtualHid"}});
  EXPECT_EQ(answer.dump(),
            R"({"active":"virtualHid","reason":{"notOnThisPlatform":{"wanted":"virtualHid"}},)"
            R"("capabilities":{"applications":true,"globalHotkeys":true,"rawInputClients":true,"secureDesktop":false},)"
            R"("virtualHidSupported":true,"virtualHidAvailable":false})");
}

}  // namespace
}  // namespace zorvik::desktop_control
