// Reports to the maker's web services by a `/usr/bin/curl` child (the model client's curl
// runner): a POST of a compact JSON body on standard input, either awaited with the HTTP status
// printed after the response, or handed over and left to finish alone. Used by the update
// check, configuration diagnostics and feedback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::setup {

struct CurlStatusReply {
  std::uint16_t status = 0;  // as curl printed it; 0 when the request never got an answer
  std::string body;          // what came before the status line
};

// curl's arguments after the program: "-q" (no ~/.curlrc), then "-sS", "--max-time", the
// limit, "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-", and for
// the awaited form "-w" with a line feed and "%{http_code}"; the URL last, unchanged.
std::vector<std::string> maker_request_arguments(std::string_view url, std::string_view max_time, bool with_status);

// Splits curl's output at its last line feed into body and status. Errors ("maker_request"):
// "no HTTP status from curl (exit Some(N))" when the status text does not read as a 16-bit
// number (a leading "+" allowed, blanks around it trimmed); `exit_code` -1 writes "None".
Result<CurlStatusReply> read_status_output(std::string_view output, int exit_code);

// Blocks until curl has exited. Errors ("maker_request"): "curl unavailable: ", "write
// request: ", "await curl: " and the status error above. An HTTP error status is an answer.
Result<CurlStatusReply> curl_post_with_status(std::string_view url, std::string_view body, std::string_view max_time);

// Returns at once; curl runs on a blocking worker that waits for it. Nobody learns the outcome.
void curl_post_detached(std::string_view url, std::string_view body, std::string_view max_time);

}  // namespace zorvik::setup
