// The maker's web requests that want the answer's HTTP status: curl writes it after the body,
// behind a marker line, and the caller splits it off at the marker's last occurrence. Used by
// the frustration signal, the skill proposal and the community submission of skills.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::model {

// curl's output split at the last status marker: the body before it and the status after it
// (a 16-bit decimal, "+" allowed, anything else 0); without a marker all of it is the body and
// the status 0.
struct StatusSplit {
  std::string body;
  std::uint16_t status = 0;
};
StatusSplit split_status_marker(std::string_view output);

// curl's arguments for a JSON body POSTed from standard input to `url` (after "--url", so that it
// is never read as an option) within `max_time` seconds, the status written after the marker.
std::vector<std::string> marker_post_arguments(std::string_view url, std::string_view max_time);

}  // namespace zorvik::model
