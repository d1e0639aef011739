// Small operations the file tools share: the "io" error that back-end modules give for their own
// I/O failures, the mapping of an operating-system result to a tool error naming the path, the
// refusal of content that is not UTF-8 text, the emergency stop's refusal, the not-found error of a source lookup, and
// the containment test of a path in a protected root.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "core/files/file_ops.h"

namespace zorvik::files {

// "io" with the message as given, taken over without a copy.
Error make_io_error(std::string message);

// The emergency stop's refusal while it is engaged; nothing otherwise. Every change to the
// owner's files asks before it starts.
Result<void> refuse_while_halted();

// The value, or `io_error_to_tool_error` of the error naming `path`.
template <typename T>
Result<T> map_io_result(std::expected<T, std::error_code> result, const std::filesystem::path& path) {
  if (!result) return fail(io_error_to_tool_error(path, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The bytes as text when they are valid UTF-8 (NUL bytes included), else "binary_file" "<path>
// is not valid UTF-8", the path as the caller gave it.
Result<std::string> binary_file_error(std::string bytes, std::string_view path);

// The metadata of a source lookup, or: "path_not_found" with `describe_missing_path` when the
// path does not exist (the message names a differently cased sibling, the empty folder or the
// folder's first names), any other error through `io_error_to_tool_error`.
template <typename T>
Result<T> path_not_found_error(std::expected<T, std::error_code> lookup, const std::filesystem::path& path) {
  return map_io_result(std::move(lookup), path);
}

// Whether `path` is `root` or lies below it, decided on the bytes of both strict forms
// (`normalize_authorization_path`, whose refusals pass through) with "/" as the separator: a
// sibling whose name merely begins with the root's last name is not inside.
Result<bool> path_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace zorvik::files
