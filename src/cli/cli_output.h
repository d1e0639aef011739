// The output conventions of command-line runs: JSON results on standard output, usage and
// failure lines on standard error. Every command-line runner prints through these.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Writes the text and a newline to standard output, flushed; a failure is remembered for
// `standard_output_failure`.
void print_line(std::string_view text);
// The same on standard error, where a failure is ignored.
void print_error_line(std::string_view text);

// The first failure to write standard output during this run, after a last flush; none when
// everything printed reached it, or when the caller handed down no standard output at all.
std::optional<std::error_code> standard_output_failure();

// A JSON result and one newline; returns the exit code (0, or 1 after "serialize: ...").
int print_json(const Json& value, JsonStyle style = JsonStyle::pretty);
int print_json(const OrderedJson& value, JsonStyle style = JsonStyle::pretty);

// "<label> failed: <message> (<code>)" on standard error; returns 1.
int print_failure(std::string_view label, const Error& error);

}  // namespace zorvik::cli
