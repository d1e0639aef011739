/*
 * Turns what the file tools check before working, an engaged stop, non-UTF-8 content or a path's
 * place under a root, into results and tool errors; the functions share no state.
 */
#include "core/files/helpers.h"

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"

namespace zorvik::files {

Result<void> refuse_while_halted() {
  if (auto halted = foundation::input_halted_refusal()) return fail(std::move(*halted));
  return {};
}

Error make_io_error(std::string message) { return tool_error_with_message(error_code::io, std::move(message)); }

Result<std::string> binary_file_error(std::string bytes, std::string_view path) {
  if (!unicode::is_valid_utf8(bytes))
    return fail(tool_error_with_message("binary_file", std::string(path) + " is not valid UTF-8"));
  return bytes;
}

Result<bool> path_within_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto strict_path = ZORVIK_TRY(foundation::normalize_authorization_path(path));
  auto strict_root = ZORVIK_TRY(foundation::normalize_authorization_path(root));
  if (strict_path == strict_root) return true;
  // A root of "/" already ends in the separator; a second one would make the prefix "//", which a
  // strict path such as /home does not start with.
  std::string prefix = std::move(strict_root);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  return strict_path.starts_with(prefix);
}

}  // namespace zorvik::files
