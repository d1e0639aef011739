// Reports to the maker's web services by a `/usr/bin/curl` child (the model client's leased curl
// runner, so that STOP ALL ends each of them): a POST of a compact JSON body on standard input,
// awaited with the HTTP status printed after the response, handed over and left to finish alone,
// or awaited with the response in a private file and the status alone on standard output. Used
// by the update check, configuration diagnostics and feedback.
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

// Returns at once; curl runs on a blocking worker that waits for it. Nobody learns the outcome;
// the emergency stop ends it like any other request.
void curl_post_detached(std::string_view url, std::string_view body, std::string_view max_time);

// The status-only form: "-q", "-sS", "-X", "POST", "-H", "Content-Type: application/json",
// "--max-time", the limit, "--data-binary", "@-", "-o", the response file, "-w", "%{http_code}",
// the URL. The body goes on standard input like the other forms' (on the command line every
// local user could read it in the process list).
std::vector<std::string> maker_file_request_arguments(std::string_view url, std::string_view max_time,
                                                      std::string_view response_file);

// What the status-only form leaves; the caller judges it.
struct CurlFileReply {
  int exit_code = -1;        // -1 when curl was ended by a signal
  std::uint16_t status = 0;  // standard output read as a status; 0 when it does not read as one
  std::string response;      // the response file's text, empty when curl wrote none
  std::string error_text;    // curl's standard error, trimmed
};

// Blocks until curl has exited. The response goes to a new owner-only file of a random name in
// the temporary folder, created before curl starts (so no other user's file or link can stand
// in its place) and removed once read. Errors ("maker_request"): "response file: " when that
// file cannot be made (nothing is sent), "curl spawn: " when curl cannot be started, and the
// awaited form's "write request: " and "await curl: " (the emergency stop's end among them).
Result<CurlFileReply> curl_post_status_to_file(std::string_view url, std::string_view body, std::string_view max_time);

}  // namespace zorvik::setup
