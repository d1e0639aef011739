// The launcher's tool specs: the readers' records and defects, and the launch's admission, which
// pins the application the call names (the digest the call is bound to and the identity its run
// launches) and refuses a changed program or an unknown application before anything is reserved.
#include <gtest/gtest.h>

#include "core/launcher/app_launch.h"
#include "core/launcher/launcher_fixture.h"
#include "core/launcher/tools.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::launcher {
namespace {

using test::holding_pin;
using test::moved_pin;
using test::read_as;
using test::spec_named;

const std::string kDefectName = "argument `name` is missing or of the wrong kind after validation";
const std::string kDefectUrl = "argument `url` is missing or of the wrong kind after validation";

TEST(LauncherToolSpecs, ReadersTakeTheRequiredTextOrReportTheDefect) {
  EXPECT_EQ(read_as<AppsLaunchArgs>(tool_specs(), "apps.launch", {{"name", "Terminal"}}).value().name, "Terminal");
  EXPECT_EQ(read_as<BrowserOpenArgs>(tool_specs(), "browser.open", {{"url", "https://e.test/"}}).value().url,
            "https://e.test/");
  // Arguments reach a reader after validation, so a number here means a broken promise inside the
  // program. That is why the code is "internal_error" and not a complaint about the caller's
  // input.
  EXPECT_EQ(read_as<AppsLaunchArgs>(tool_specs(), "apps.launch", {{"name", 3}}).error(),
            (Error{"internal_error", kDefectName}));
  EXPECT_EQ(read_as<BrowserOpenArgs>(tool_specs(), "browser.open", Json::object()).error(),
            (Error{"internal_error", kDefectUrl}));
  EXPECT_EQ(spec_named(tool_specs(), "apps.list").read, nullptr);
}

class LauncherAdmission : public ::testing::Test {
 protected:
  XdgFolders xdg;
  foundation::SessionDigestKey key{};
  toolkit::CallAuthority authority{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};

  void SetUp() override {
    // One fixed key serves both the admission and the digest that the test works out itself; with
    // different keys the two could not match.
    key.fill(7);
    write_entry(xdg.data_home / "applications", "recorder.desktop", "Recorder", "Exec=/bin/true\n");
  }
  // The call holds pointers to the arguments and the members, which all outlive the `admit` call.
  Result<toolkit::AdmissionBinding> admit(const toolkit::HostPin& pin, const Json& args) {
    toolkit::PreflightCall call{
        .tool_name = "apps.launch", .pin = &pin, .args = &args, .authority = &authority, .privacy_key = &key};
    return spec_named(tool_specs(), "apps.launch").admit(call);
  }
};

TEST_F(LauncherAdmission, BindsTheCallToTheNamedApplicationsIdentity) {
  const toolkit::HostPin pin = holding_pin();
  auto bound = admit(pin, {{"name", "Recorder"}});
  ASSERT_TRUE(bound) << bound.error().message;
  auto identity = resolve_launch_identity("Recorder");
  ASSERT_TRUE(identity);
  // Resolving the same unchanged entry a second time gives an equal identity, so the digest must
  // come out the same.
  EXPECT_EQ(bound->host_facts_sha256, launch_identity_digest(key, *identity).value());
  // The pointer form of `any_cast` gives null for another type instead of throwing. The exact type
  // matters because the run takes its identity from these facts.
  const auto* facts = std::any_cast<LaunchIdentity>(&bound->facts);
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(*facts, *identity);
  EXPECT_FALSE(bound->after_reservation);

  EXPECT_EQ(admit(pin, {{"name", "Nowhere"}}).error().code, "not_found");
  // The application is the one just admitted, so the moved pin alone causes this refusal.
  EXPECT_EQ(admit(moved_pin(), {{"name", "Recorder"}}).error().code, "host_integrity_failed");
}

TEST_F(LauncherAdmission, LaunchWithoutItsIdentityOrOnAChangedProgramStartsNothing) {
  const auto& spec = spec_named(tool_specs(), "apps.launch");
  const toolkit::HostPin pin = holding_pin();
  // No facts are set, although the name could be resolved. The run must refuse and not look the
  // application up again, since that would launch something the admission never pinned.
  toolkit::ToolCall call{.tool_name = "apps.launch", .pin = &pin, .arguments = AppsLaunchArgs{"Recorder"}};
  EXPECT_EQ(spec.run(call).error(), (Error{"capability_denied", "host does not implement apps.launch"}));

  const toolkit::HostPin changed = moved_pin();
  // Held as `std::any` because the call's `facts` points to one, and it has to live until `run`
  // returns. With a valid identity in place, the changed program is what remains to be refused.
  const std::any identity = resolve_launch_identity("Recorder").value();
  call.pin = &changed;
  call.facts = &identity;
  EXPECT_EQ(spec.run(call).error().code, "host_integrity_failed");
}

}  // namespace
}  // namespace zorvik::launcher
