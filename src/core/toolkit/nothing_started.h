// The mark an executor puts on a failure that came before its action began: nothing was sent,
// written or run. Only the code that knows this sets it, where it refuses (a target that changed
// after review, an unknown server, a refused address, a connection refused before the request
// was written); the broker asks it of any failed call, whatever the tool, and records a marked
// failure of a material tool as a plain failure instead of one whose outcome is in doubt. The
// mark travels in the error's details, so that it passes every border with the error unchanged.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zorvik::toolkit {

inline constexpr std::string_view kNothingStartedDetail = "nothingStarted";

// `error` marked; other details it carries stay.
Error nothing_started(Error error);
// `result`'s error marked; a value passes unchanged.
template <typename T>
Result<T> before_anything_started(Result<T> result) {
  if (!result) result.error() = nothing_started(std::move(result.error()));
  return result;
}

// The error carries the mark.
bool nothing_was_started(const Error& error);

}  // namespace zorvik::toolkit
