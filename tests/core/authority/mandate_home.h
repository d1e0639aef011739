// The grant home with the private Secret Service (an account credential of the test's own),
// readers of the audit log, the grant file and the profile, and an audit log that can be
// broken. Used by the native authority, mandate and consent tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/authority/grant_home.h"
#include "core/authority/standing_grant.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::authority {

class MandateHome : public GrantHomeOf<test::AccountCredentialTest> {
 protected:
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};

  std::optional<StandingGrantRecord> grant_on_disk() const {
    if (!std::filesystem::exists(grant_file())) return std::nullopt;
    auto record = parse_standing_grant(test::read_text_file(grant_file()));
    EXPECT_TRUE(record.has_value());
    return record ? std::optional<StandingGrantRecord>(*record) : std::nullopt;
  }

  std::vector<Json> audit_lines() const {
    std::vector<Json> lines;
    std::ifstream in(data() / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(Json::parse(line));
    return lines;
  }
  std::vector<std::string> audit_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& line : audit_lines()) kinds.push_back(line["kind"]);
    return kinds;
  }
  // From here on every append to the audit log fails.
  void break_audit_log() const {
    std::filesystem::create_directories(data());
    std::filesystem::remove(data() / "audit.log.jsonl");
    std::filesystem::create_directories(data() / "audit.log.jsonl");
  }
  void write_profile_json(const std::string& json) const {
    std::filesystem::create_directories(data());
    test::write_private_file(data() / "profile.json", json);
  }
};

}  // namespace zorvik::authority
