// A home folder of its own for each MCP test, with a device identity, so that the registry and
// the loopback bindings the tests make land there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "core/foundation/device_identity.h"
#include "core/mcp/registry.h"
#include "support/test_support.h"

namespace zorvik::test {

class McpHome : public ::testing::Test {
 public:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  void SetUp() override { ASSERT_TRUE(foundation::ensure_device_identity()); }

  std::filesystem::path registry() const { return home.path() / ".zorvik-studio" / "mcp-servers.json"; }
  void write_registry(std::string_view text) const {
    std::filesystem::create_directories(registry().parent_path());
    write_file(registry(), text);
  }
};

}  // namespace zorvik::test
