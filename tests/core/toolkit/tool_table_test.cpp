// The join of the areas' tool specs and its check against the catalogue: an entry without a
// spec, a spec without an entry and a name wrongly listed as not built are each named; a name
// with two specs stops the process.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "core/toolkit/tool_spec.h"

namespace zorvik::toolkit {
namespace {

// Echoes the called tool's name. The tests below join specs, look them up and check them without
// running one, so a single body serves all three.
Result<Json> answer_name(const ToolCall& call) { return Json{{"ran", std::string(call.tool_name)}}; }

// Two areas with no name in common, so joining them gives three tools; only the death test makes a
// clash, by passing kMail twice.
constexpr auto kFiles = std::to_array<ToolSpec>({
    {.name = "acme.read", .run = answer_name},
    {.name = "acme.write", .run = answer_name},
});
constexpr auto kMail = std::to_array<ToolSpec>({
    {.name = "acme.mail", .run = answer_name},
});

TEST(ToolTable, JoinFindsEverySpecOnce) {
  const ToolTable table = ToolTable::join({kFiles, kMail});
  ASSERT_NE(table.find("acme.mail"), nullptr);
  EXPECT_EQ(table.find("acme.mail")->name, "acme.mail");
  EXPECT_EQ(table.find("acme.delete"), nullptr);
  // The names come back sorted, not in join order: kFiles is joined first, yet acme.mail leads.
  EXPECT_EQ(table.names(), (std::vector<std::string_view>{"acme.mail", "acme.read", "acme.write"}));
  // A default-made table is empty, and looking up a name in it gives null just as an unknown name
  // does.
  EXPECT_EQ(ToolTable().find("acme.read"), nullptr);
}

TEST(ToolTable, CheckNamesEveryMismatchWithTheCatalogue) {
  const ToolTable table = ToolTable::join({kFiles, kMail});
  // The order differs from the sorted names() on purpose: the match depends on which names are
  // present, not on their order.
  const std::array<std::string_view, 3> matching{"acme.read", "acme.write", "acme.mail"};
  EXPECT_TRUE(tool_table_matches(table, matching, {}));

  const std::array<std::string_view, 4> unbuilt_calendar{"acme.read", "acme.write", "acme.mail", "acme.calendar"};
  const std::array<std::string_view, 1> calendar{"acme.calendar"};
  // acme.calendar has no spec, but naming it as not built excuses the gap. The first case below
  // drops that excuse and is refused.
  EXPECT_TRUE(tool_table_matches(table, unbuilt_calendar, calendar));

  // Each case holds a single mismatch, so the message can be compared whole. The last two share
  // one wording for different reasons: acme.mail does have a spec, while acme.calendar has no
  // catalogue entry.
  const struct {
    std::string name;
    std::vector<std::string_view> catalogue;
    std::vector<std::string_view> not_built;
    std::string message;
  } cases[] = {
      {"an entry without a spec",
       {"acme.read", "acme.write", "acme.mail", "acme.calendar"},
       {},
       "acme.calendar has a catalogue entry but no tool spec"},
      {"a spec without an entry", {"acme.read", "acme.write"}, {}, "acme.mail has a tool spec but no catalogue entry"},
      {"a built tool listed as not built",
       {"acme.read", "acme.write", "acme.mail"},
       {"acme.mail"},
       "acme.mail is listed as not built but has a tool spec or no catalogue entry"},
      {"a not built tool without an entry",
       {"acme.read", "acme.write", "acme.mail"},
       {"acme.calendar"},
       "acme.calendar is listed as not built but has a tool spec or no catalogue entry"},
  };
  for (const auto& c : cases) {
    const auto checked = tool_table_matches(table, c.catalogue, c.not_built);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, "tool_table_mismatch") << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }

  // Mismatches in both directions at once: acme.read pairs up, acme.delete lacks a spec, and
  // acme.mail and acme.write lack entries. The lists are sorted, so acme.mail precedes acme.write
  // although kFiles was joined first.
  const std::array<std::string_view, 2> both_ways{"acme.read", "acme.delete"};
  const TableCheck check = check_tool_table(table, both_ways, {});
  EXPECT_EQ(check.entries_without_spec, std::vector<std::string>{"acme.delete"});
  EXPECT_EQ(check.specs_without_entry, (std::vector<std::string>{"acme.mail", "acme.write"}));
}

TEST(ToolTableDeathTest, ATwiceListedNameStopsTheJoin) {
  // The statement runs in a child process, so the stop ends that child and not the test program;
  // the text is matched against what the child wrote to stderr.
  EXPECT_DEATH((void)ToolTable::join({kFiles, kMail, kMail}), "the tool acme.mail has two specs");
}

TEST(ToolCall, ArgumentsAndFactsAreReadAsTheirOwnRecords) {
  struct Move {
    std::string from;
    std::string to;
  };
  ToolCall call;
  call.tool_name = "acme.move";
  call.arguments = Move{"a", "b"};
  ASSERT_NE(call.args<Move>(), nullptr);
  EXPECT_EQ(call.args<Move>()->to, "b");
  // Asking for a type other than the stored one gives null, not a conversion or an exception.
  EXPECT_EQ(call.args<std::string>(), nullptr);
  // Where args gives null, arguments_of gives an error naming the tool. A record of the wrong type
  // is reported like a missing one.
  const auto other = arguments_of<std::string>(call);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "acme.move reached its executor without its arguments");

  EXPECT_EQ(call.facts_as<Json>(), nullptr);
  const std::any facts = Json{{"endpoint", "x"}};
  // The call keeps only a pointer, so `facts` must outlive every read through it.
  call.facts = &facts;
  ASSERT_NE(call.facts_as<Json>(), nullptr);
  EXPECT_EQ(call.facts_as<Json>()->at("endpoint"), "x");
}

TEST(ToolCall, RequestUseIndexSaturates) {
  // The third number's lead over the second is added to the first: 2 + (13 - 10) = 5. A third
  // number below the second adds nothing instead of wrapping around, and a sum past the 32-bit
  // maximum stays at 4294967295.
  EXPECT_EQ(request_use_index(2, 10, 13), 5u);
  EXPECT_EQ(request_use_index(2, 10, 9), 2u);
  EXPECT_EQ(request_use_index(4294967290u, 0, 100), 4294967295u);
}

}  // namespace
}  // namespace zorvik::toolkit
