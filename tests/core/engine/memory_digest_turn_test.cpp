// The personal memory digest in a whole turn against the scripted model proxy: every model call's
// instructions end with it while the context hash covers the base instructions alone, and a note
// the plan appends reaches the very next model call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "core/agent/broker_services.h"
#include "core/engine/turn_loop.h"
#include "core/engine/whole_turn_home.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

using MemoryDigestTurn = test::WholeTurnHome;
using test::answer;
using test::kRespond;

TEST_F(MemoryDigestTurn, EveryCallEndsWithTheDigestAndANoteAppendedByThePlanReachesTheNextCall) {
  std::filesystem::create_directories(data() / "memory");
  std::ofstream(data() / "memory" / "profile.md") << "Ana translates <poetry> & prose.";
  proxy.script({{R"({"disposition":"requires_tools","toolCalls":[{"tool":"memory.append",)"
                 R"("args":{"text":"Ana drinks green tea."},"why":"Remember the preference."}]})"},
                {kRespond},
                {answer("Noted.")}});
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  auto result = execute_agent_session_turn(desktop_turn("Remember that I drink green tea.", "turn-memory"), services);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  ASSERT_EQ(result->receipts.size(), 1u);
  EXPECT_EQ(result->receipts[0]["status"], "completed");

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string profile = "<untrusted_personal_memory>\n### profile.md\nAna translates &lt;poetry&gt; &amp; prose.";
  const std::string plan_digest = "\n\n" + profile + "\n</untrusted_personal_memory>";
  EXPECT_TRUE(requests[0].system.ends_with(plan_digest)) << requests[0].system;
  for (const auto& request : requests) {
    const std::size_t contract = request.system.find(kPhaseContractHeader);
    ASSERT_NE(contract, std::string::npos);
    EXPECT_EQ(request.context_hash, sha256_hex_text(request.system.substr(0, contract)));
  }
  // The reflection after the append already sees the note, at the end of the notes section.
  EXPECT_FALSE(requests[0].contains("Ana drinks green tea."));
  EXPECT_NE(requests[1].system.find(profile + "\n\n### notes.md\n## "), std::string::npos) << requests[1].system;
  EXPECT_TRUE(requests[1].system.ends_with("Z\n\nAna drinks green tea.\n</untrusted_personal_memory>"))
      << requests[1].system;
  EXPECT_TRUE(requests[2].system.ends_with("Ana drinks green tea.\n</untrusted_personal_memory>"));
}

}  // namespace
}  // namespace zorvik::engine
