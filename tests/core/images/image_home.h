// A home folder of its own, the account credential saved in the private Secret Service and the
// loopback stand-in of the model proxy's images endpoint, for the image operation and command tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "core/foundation/local_tool_credentials.h"
#include "support/image_proxy.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::images {

inline constexpr std::string_view kToken = "image-token-5b1e9c";

class ImageHome : public test::AccountCredentialTest {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
  test::ImageProxyStandIn proxy;
  std::filesystem::path out;

  void SetUp() override {
    AccountCredentialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto saved = foundation::save_account_credential("tenant-7f3a", kToken);
    ASSERT_TRUE(saved) << saved.error().message;
    out = home.path() / "out";
    std::filesystem::create_directory(out);
  }

  // A file of `bytes` in the home folder.
  std::filesystem::path input(const std::string& name, const std::string& bytes) const {
    const auto path = home.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
};

}  // namespace zorvik::images
