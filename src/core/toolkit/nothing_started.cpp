/*
 * Sets and reads a boolean mark inside an error's JSON details; the writer first makes the details
 * an object, since the reader takes details of another shape as unmarked.
 */
#include "core/toolkit/nothing_started.h"

#include <string>
#include <utility>

namespace zorvik::toolkit {

Error nothing_started(Error error) {
  if (!error.details || !error.details->is_object()) {
    Json details = Json::object();
    // Details of another shape are kept beside the mark rather than lost.
    if (error.details) details["facts"] = std::move(*error.details);
    error.details = std::move(details);
  }
  (*error.details)[std::string(kNothingStartedDetail)] = true;
  return error;
}

bool nothing_was_started(const Error& error) {
  if (!error.details || !error.details->is_object()) return false;
  const auto mark = error.details->find(kNothingStartedDetail);
  // The type test must come before get, so a non-boolean mark reads as absent.
  return mark != error.details->end() && mark->is_boolean() && mark->get<bool>();
}

}  // namespace zorvik::toolkit
