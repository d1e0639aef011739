// The one error record of everything that fails across a module border, and the constructors
// in use. Used by every module; callers branch on `code`, people read `message`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorvik {

// Free-form objects: keys in ascending byte order.
using Json = nlohmann::json;
// Records: members in the order they were added.
using OrderedJson = nlohmann::ordered_json;

struct Error {
  std::string code;
  std::string message;  // the whole text a person is shown
  // A later attempt of the same request may succeed (model and network calls say so).
  bool retryable = false;
  // Facts for the one who debugs (an object), shown beside the message where the error leaves
  // for a page.
  std::optional<Json> details;
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace try_detail {
template <typename T>
inline constexpr bool is_expected = false;
template <typename T, typename E>
inline constexpr bool is_expected<std::expected<T, E>> = true;
// The value of a checked result, as an lvalue or an rvalue as the result was; nothing for void.
// Unlike operator*, it may be discarded without a warning, for a result only checked.
template <typename R>
constexpr decltype(auto) value_of(R&& result) noexcept {
  return *std::forward<R>(result);
}
}  // namespace try_detail

// Any code; the first copies the message, the second takes over one the caller just built.
Error tool_error_new(std::string_view code, std::string_view message);
Error tool_error_with_message(std::string_view code, std::string message);
// An error with facts for the one who debugs it.
Error tool_error_with_details(std::string_view code, std::string message, Json details);

// The codes every area answers with, and their constructors (named after the code). An area's
// own codes are named where its errors are made.
namespace error_code {
inline constexpr std::string_view invalid_args = "invalid_args";
inline constexpr std::string_view invalid_request = "invalid_request";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view io = "io";
inline constexpr std::string_view io_failed = "io_failed";
inline constexpr std::string_view parse = "parse";
inline constexpr std::string_view config_failed = "config_failed";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view already_exists = "already_exists";
inline constexpr std::string_view timeout = "timeout";
}  // namespace error_code

Error tool_error_invalid_args(std::string_view message);
Error tool_error_invalid_request(std::string message);
Error tool_error_refused(std::string_view message);
Error tool_error_io_text(std::string_view message);
// "io": the context, ": " and the operating system's text of the error.
Error tool_error_io(std::string_view context, std::error_code error);
Error tool_error_io_failed(std::string message);
Error tool_error_parse(std::string_view message);
Error tool_error_config_failed(std::string message);

}  // namespace zorvik

// Passing an error up unchanged: `auto v = ZORVIK_TRY(f());` returns f's error from the enclosing
// function (any Result<U>, or any expected whose error type takes f's) and otherwise yields f's
// value; `ZORVIK_TRY(g());` does the same for a Result<void> or a value not needed. The expression
// is evaluated once; a temporary's value and error are moved out, a named result's are copied, as
// a check written out by hand would. Use it as a whole statement or a whole initializer: an error
// that is changed, wrapped or logged, or cleanup before the return, stays written out. The braced
// group is a GCC and Clang extension; `__extension__` keeps -Wpedantic quiet about it here alone.
#define ZORVIK_TRY(...) ZORVIK_TRY_WITH_(ZORVIK_TRY_CAT_(zorvik_try_result_, __COUNTER__), __VA_ARGS__)
#define ZORVIK_TRY_CAT_(a, b) ZORVIK_TRY_CAT2_(a, b)
#define ZORVIK_TRY_CAT2_(a, b) a##b
#define ZORVIK_TRY_WITH_(result, ...)                                                         \
  __extension__({                                                                             \
    auto&& result = (__VA_ARGS__);                                                            \
    static_assert(::zorvik::try_detail::is_expected<::std::remove_cvref_t<decltype(result)>>, \
                  "ZORVIK_TRY takes a Result");                                               \
    if (!result.has_value()) [[unlikely]]                                                     \
      return ::std::unexpected(::std::forward<decltype(result)>(result).error());             \
    ::zorvik::try_detail::value_of(::std::forward<decltype(result)>(result));                 \
  })
