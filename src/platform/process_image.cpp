#include "platform/process_image.h"

#include <unistd.h>

#include <cerrno>

namespace zorvik::platform {

std::expected<std::filesystem::path, std::error_code> executable_folder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return self.parent_path();
}

std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::error_code(errno, std::system_category());
}

}  // namespace zorvik::platform
