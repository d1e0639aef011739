// The managed browser's tool specs: the readers' records, the element reference's 32 bits and
// the defects; the reviewed actions' capture, which refuses a changed program and a reference
// that is no element number before the browser is asked; and the recorded form of a commitment.
#include <gtest/gtest.h>

#include "core/browser/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::browser {
namespace {

using test::read_as;

// The tests look up a tool in tool_specs() by name and drive its callbacks directly, with no
// browser behind them. The first runs the argument readers on JSON and compares the typed record
// or the error. The second builds a PreflightCall by hand and checks which error capture_material
// gives. The third compares the JSON made from a BrowserActionCommitment. They share no state, so
// each can run alone.
TEST(BrowserToolSpecs, ReadersTakeTheirArgumentsOrReportTheDefect) {
  EXPECT_EQ(read_as<BrowserNavigateArgs>(tool_specs(), "browser.navigate", {{"url", "https://shop.test/"}})->url,
            "https://shop.test/");
  EXPECT_EQ(read_as<BrowserClickArgs>(tool_specs(), "browser.click", {{"ref", 7}})->ref, 7u);
  // The reference keeps its low 32 bits.
  EXPECT_EQ(read_as<BrowserClickArgs>(tool_specs(), "browser.click", {{"ref", 0x100000005ULL}})->ref, 5u);
  auto fill = read_as<BrowserFillArgs>(tool_specs(), "browser.fill", {{"ref", 3}, {"text", "hi"}});
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->ref, 3u);
  EXPECT_EQ(fill->text, "hi");
  EXPECT_EQ(read_as<BrowserCommitmentArgs>(tool_specs(), "browser.fillSensitive", {{"ref", 3}, {"text", "4111"}})->text,
            "4111");
  // The two reviewed actions share one record, so the text is optional there: a submit without
  // text reads as no value, not as a defect.
  EXPECT_EQ(read_as<BrowserCommitmentArgs>(tool_specs(), "browser.submit", {{"ref", 3}})->text, std::nullopt);

  const std::vector<std::tuple<std::string, Json, Error>> defects = {
      {"browser.navigate", Json::object(), toolkit::reader_defect("url")},
      {"browser.click", {{"ref", -1}}, toolkit::reader_defect("ref")},
      {"browser.click", {{"ref", 1.5}}, toolkit::reader_defect("ref")},
      {"browser.fill", {{"text", "hi"}}, toolkit::reader_defect("ref")},
      {"browser.fill", {{"ref", 2}}, toolkit::reader_defect("text")},
  };
  for (const auto& [tool, args, error] : defects) {
    SCOPED_TRACE(tool + " " + args.dump());
    // The record type is the same for each row, whichever tool the row names, because only the
    // error is compared.
    EXPECT_EQ(read_as<BrowserFillArgs>(tool_specs(), tool, args).error(), error);
  }
  for (const char* tool : {"browser.snapshot", "browser.extract", "browser.closePage"})
    EXPECT_EQ(test::spec_named(tool_specs(), tool).read, nullptr) << tool;
}

TEST(BrowserToolSpecs, ReviewedActionsCaptureNothingForABadReferenceOrAChangedProgram) {
  toolkit::CallAuthority authority{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};
  for (const char* tool : {"browser.submit", "browser.fillSensitive"}) {
    SCOPED_TRACE(tool);
    const auto& spec = test::spec_named(tool_specs(), tool);
    ASSERT_NE(spec.capture_material, nullptr);
    const toolkit::HostPin pin = test::holding_pin();
    // The range is checked before any narrowing: 4294967296 is 2^32, whose low 32 bits are 0, and
    // it is refused here, while the click reader above turns 0x100000005 into 5. A number written
    // as a string is refused too.
    for (const Json& args : {Json{{"ref", -1}}, Json{{"ref", 4294967296LL}}, Json{{"ref", "1"}}, Json::object()}) {
      toolkit::PreflightCall call{.tool_name = tool, .pin = &pin, .args = &args, .authority = &authority};
      EXPECT_EQ(spec.capture_material(call).error(), (Error{"invalid_args", "a browser action needs a ref"}))
          << args.dump();
    }
    const toolkit::HostPin changed = test::moved_pin();
    // The reference is valid this time, so the error can come only from the changed pin. The call
    // holds pointers to the pin and the arguments, so both are named locals that outlive it.
    const Json args{{"ref", 1}};
    toolkit::PreflightCall call{.tool_name = tool, .pin = &changed, .args = &args, .authority = &authority};
    EXPECT_EQ(spec.capture_material(call).error().code, "host_integrity_failed");
  }
}

TEST(BrowserToolSpecs, CommitmentIsRecordedWithItsTypeOnlyWhenItHasOne) {
  BrowserActionCommitment facts{.snapshot_nonce = "n",
                                .page_url = "https://shop.test/cart",
                                .page_origin = "https://shop.test",
                                .reference = 4,
                                .tag = "button",
                                .name = "Pay",
                                .effect = "submit"};
  // No type and no target origin are set yet. The whole object is compared, so a "type" key, even
  // a null one, would fail here, whereas a missing target origin is recorded as null.
  const Json recorded = commitment_facts_json(facts);
  EXPECT_EQ(recorded, (Json{{"snapshotNonce", "n"},
                            {"pageUrl", "https://shop.test/cart"},
                            {"pageOrigin", "https://shop.test"},
                            {"reference", 4},
                            {"tag", "button"},
                            {"name", "Pay"},
                            {"effect", "submit"},
                            {"targetOrigin", nullptr},
                            {"fillChars", 0}}));
  facts.type = "submit";
  facts.target_origin = "https://other.test";
  EXPECT_EQ(commitment_facts_json(facts)["type"], "submit");
  EXPECT_EQ(commitment_facts_json(facts)["targetOrigin"], "https://other.test");
}

}  // namespace
}  // namespace zorvik::browser
