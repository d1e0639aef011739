// The reply a remote channel sends its owner about a job after driving it: the answer itself
// when the job is done, else one line in the assistant's voice on how the job stands.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/jobs/job_record.h"

namespace zorvik::jobs {

// The marks of its two notices that are not among the chat texts' own: cancelled and still
// working. A channel that reads its own replies back knows them by these too.
inline constexpr std::array<std::string_view, 2> kJobProgressMarks = {"\u25A0 ", "\u25CF "};

// Depends on the record alone; never fails.
std::string job_progress_text(const Job& job);

}  // namespace zorvik::jobs
