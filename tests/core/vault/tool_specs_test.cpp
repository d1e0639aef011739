// The vault's and the device rotation's specs: vault.list's tag, vault.save's whole arguments, the
// credential read's capture (the entry's facts and digest, never its secret; a changed program or
// a missing name captures nothing) and its refusal without the reviewed entry, and the rotation's
// binding check, which comes before the host pin and whose failures end the dispatch.
#include <gtest/gtest.h>

#include "core/toolkit/nothing_started.h"
#include "core/toolkit/spec_calls.h"
#include "core/vault/tools.h"
#include "core/vault/vault_fixture.h"

namespace zorvik::vault {
namespace {

using test::read_as;
using test::spec_named;

// The save reader hands over the JSON unchanged, while the list reader turns a tag that is not
// text, such as 3, into no tag instead of failing. The three tools in the loop have no reader at
// all.
TEST(VaultToolSpecs, ReadersKeepSaveWholeAndTakeOnlyATextTag) {
  const Json save{{"name", "n"}, {"password", "p"}, {"tags", {"a"}}};
  EXPECT_EQ(read_as<VaultSaveCall>(tool_specs(), "vault.save", save)->arguments, save);
  EXPECT_EQ(read_as<VaultListArgs>(tool_specs(), "vault.list", {{"tag", "work"}})->tag, "work");
  EXPECT_EQ(read_as<VaultListArgs>(tool_specs(), "vault.list", {{"tag", 3}})->tag, std::nullopt);
  for (const char* tool : {"vault.lock", "vault.get", "security.rotateDeviceIdentity"})
    EXPECT_EQ(spec_named(tool_specs(), tool).read, nullptr) << tool;
}

class VaultEntryCapture : public VaultHome {
 protected:
  toolkit::CallAuthority authority{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};

  // Calls the spec's capture step directly, without the broker. The pin and the arguments go in by
  // pointer, so both must live until the call returns; a braced argument in the caller's
  // expression does.
  Result<toolkit::CapturedFacts> capture(const toolkit::HostPin& pin, const Json& args) {
    toolkit::PreflightCall call{.tool_name = "vault.get", .pin = &pin, .args = &args, .authority = &authority};
    return spec_named(tool_specs(), "vault.get").capture_material(call);
  }
};

TEST_F(VaultEntryCapture, CapturesTheEntrysFactsButNeverItsSecret) {
  ASSERT_TRUE(execute_vault_save({{"name", "bank"}, {"username", "owner"}, {"password", "hunter2-secret"}}));
  const toolkit::HostPin pin = test::holding_pin();
  auto captured = capture(pin, {{"name", "bank"}});
  ASSERT_TRUE(captured) << captured.error().message;
  // The pointer form of any_cast gives null for another type instead of throwing, so this pins the
  // exact type that capture stores. The JSON must then equal what vault_read_facts_json makes of
  // those same facts.
  const auto* facts = std::any_cast<VaultReadFacts>(&captured->value);
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(captured->json, vault_read_facts_json(*facts));
  EXPECT_EQ(captured->json["name"], "bank");
  EXPECT_EQ(captured->json["username"], "owner");
  EXPECT_EQ(captured->json["label"], nullptr);
  EXPECT_EQ(captured->json["hasPassword"], true);
  EXPECT_EQ(captured->json["hasTotp"], false);
  // A SHA-256 written in hex is 64 characters for its 32 bytes.
  EXPECT_EQ(captured->json["secretMaterialSha256"].get<std::string>().size(), 64u);
  // The whole dump is searched for the start of the password, so a leak under any key would show.
  EXPECT_EQ(captured->json.dump().find("hunter2"), std::string::npos);

  EXPECT_EQ(capture(pin, Json::object()).error(), (Error{"invalid_args", "vault.get needs a name"}));
  EXPECT_EQ(capture(pin, {{"name", "nowhere"}}).error().code, "not_found");
  // The entry exists and the arguments are good, so the moved pin is what makes this capture fail.
  EXPECT_EQ(capture(test::moved_pin(), {{"name", "bank"}}).error().code, "host_integrity_failed");
}

TEST(VaultToolSpecs, CredentialReadRunsOnlyFromTheReviewedEntry) {
  // The pin holds, so the refusal comes from the missing facts: without a reviewed entry the run
  // ends before any work, which nothing_started puts on the error.
  const toolkit::HostPin pin = test::holding_pin();
  toolkit::ToolCall call{.tool_name = "vault.get", .pin = &pin};
  EXPECT_EQ(spec_named(tool_specs(), "vault.get").run(call).error(),
            toolkit::nothing_started(Error{"material_preflight_unavailable",
                                           "a credential read executes only from its reviewed preflight"}));
}

TEST(VaultToolSpecs, RotationChecksItsBindingBeforeThePinAndItsFailuresEndTheDispatch) {
  const auto& rotate = spec_named(tool_specs(), "security.rotateDeviceIdentity");
  EXPECT_TRUE(rotate.failure_ends_dispatch);
  EXPECT_NE(rotate.capture_material, nullptr);
  const toolkit::CallAuthority caller{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};
  // The three members set here match the caller exactly. Each case below copies this and changes
  // one of them.
  DeviceRotationPreflight bound;
  bound.tenantId = "tenant-1";
  bound.principalId = "actor-1";
  bound.oldDeviceId = "device-1";
  // Each change touches a single member, so each comparison is proved separately. The last differs
  // from the caller's device-1 in case alone, which shows that ids are compared exactly.
  const auto differ = std::to_array<void (*)(DeviceRotationPreflight&)>({
      [](DeviceRotationPreflight& p) { p.tenantId = "tenant-2"; },
      [](DeviceRotationPreflight& p) { p.principalId = "actor-2"; },
      [](DeviceRotationPreflight& p) { p.oldDeviceId = "Device-1"; },
  });
  // With a pin that no longer holds, a run that checked the pin first would answer
  // host_integrity_failed in each case of the loop. Getting rotation_preflight_changed instead
  // proves the order.
  const toolkit::HostPin changed = test::moved_pin();
  for (const auto& change : differ) {
    DeviceRotationPreflight other = bound;
    change(other);
    // The call keeps a pointer to this value, so it is a named local that outlives the run.
    const std::any facts = other;
    const toolkit::ToolCall call{
        .tool_name = "security.rotateDeviceIdentity", .pin = &changed, .authority = &caller, .facts = &facts};
    EXPECT_EQ(
        rotate.run(call).error(),
        (Error{"rotation_preflight_changed", "device rotation identity binding changed after exact-action approval"}));
  }
  // With the binding intact the same moved pin is reached and refuses the run, so no rotation is
  // carried out here.
  const std::any facts = bound;
  const toolkit::ToolCall call{
      .tool_name = "security.rotateDeviceIdentity", .pin = &changed, .authority = &caller, .facts = &facts};
  EXPECT_EQ(rotate.run(call).error().code, "host_integrity_failed");
}

// Version 1 and use limit 1 are added by the JSON function, not set on the facts. The negative
// latch time must come through with its sign.
TEST(VaultToolSpecs, RotationFactsAreRecordedWithVersionAndUseLimitOne) {
  DeviceRotationPreflight facts;
  facts.transactionId = "tx";
  facts.tenantId = "t";
  facts.principalId = "p";
  facts.oldDeviceId = "d";
  facts.oldDeviceSha256 = "ds";
  facts.latchRecordedAt = -5;
  facts.latchProofSha256 = "lp";
  facts.argsSha256 = "as";
  facts.expiresAtMs = 9;
  EXPECT_EQ(device_rotation_facts_json(facts), (Json{{"version", 1},
                                                     {"transactionId", "tx"},
                                                     {"tenantId", "t"},
                                                     {"principalId", "p"},
                                                     {"oldDeviceId", "d"},
                                                     {"oldDeviceSha256", "ds"},
                                                     {"latchRecordedAt", -5},
                                                     {"latchProofSha256", "lp"},
                                                     {"argsSha256", "as"},
                                                     {"expiresAtMs", 9},
                                                     {"useLimit", 1}}));
}

}  // namespace
}  // namespace zorvik::vault
