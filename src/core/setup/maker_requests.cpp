/*
 * Builds curl command lines for JSON POSTs, runs them through the model client's curl runner and
 * turns what curl leaves behind into a reply or a `maker_request` error. The three ways of sending
 * differ in where the response and the status end up: together on standard output, nowhere, or the
 * response in a temporary file and the status alone on standard output. Both awaited forms read
 * the status with the same strict number reader, but one treats an unreadable status as an error
 * and the other as 0.
 */
#include "core/setup/maker_requests.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/model/curl_model_transport.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::setup {

namespace {

Error request_error(std::string message) { return tool_error_with_message("maker_request", std::move(message)); }

// The runner's own failure texts, in the words of this request.
Error runner_error(const Error& error) {
  // These prefixes have to match the runner's texts exactly, since they are all that tells the
  // cases apart. "curl spawn: no such file" becomes "curl unavailable: no such file"; a text with
  // neither prefix is reported whole after "await curl: ".
  constexpr std::string_view spawn = "curl spawn: ", write = "write body: ";
  const std::string_view message = error.message;
  if (message.starts_with(spawn))
    return request_error("curl unavailable: " + std::string(message.substr(spawn.size())));
  if (message.starts_with(write)) return request_error("write request: " + std::string(message.substr(write.size())));
  return request_error("await curl: " + error.message);
}

// The status text as a 16-bit number: blanks around it trimmed, one leading "+" allowed.
std::optional<std::uint16_t> read_status_text(std::string_view status) {
  status = unicode::trim_white_space(status);
  if (status.starts_with('+')) status.remove_prefix(1);
  // Five digits are enough for 65535 and keep the sum below 100000, so the 32-bit number cannot
  // overflow. " +200" reads as 200, while an empty text, "-1" and "000200" give none.
  if (status.empty() || status.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : status) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// A new, empty owner-only file for curl's response, under a name nobody else can have taken.
Result<std::filesystem::path> make_response_file() {
  // Only the path is handed back, since curl opens the file by name through "-o". The caller has
  // to remove the file.
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return fail(request_error("response file: " + error.message()));
  auto parent = platform::open_directory(folder);
  if (!parent) return fail(request_error("response file: " + parent.error().message()));
  const std::string name = "zorvik-maker-response-" + random_hex(16) + ".json";
  auto file = platform::create_new_private_file(*parent, name);
  if (!file) return fail(request_error("response file: " + file.error().message()));
  return folder / name;
}

}  // namespace

std::vector<std::string> maker_request_arguments(std::string_view url, std::string_view max_time, bool with_status) {
  // curl honours "-q" only as the very first argument, so nothing may be put before it. "@-" makes
  // curl take the body from standard input.
  std::vector<std::string> args{"-q",
                                "-sS",
                                "--max-time",
                                std::string(max_time),
                                "-X",
                                "POST",
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                "@-"};
  // The line feed separates the status from a response that may not end in one;
  // `read_status_output` splits there.
  if (with_status) {
    args.push_back("-w");
    args.push_back("\n%{http_code}");
  }
  args.emplace_back(url);
  return args;
}

Result<CurlStatusReply> read_status_output(std::string_view output, int exit_code) {
  const std::string text = unicode::to_valid_utf8(output);
  // The last line feed is the one that "-w" added, so line feeds inside the response stay in the
  // body: "a\nb\n200" gives body "a\nb" and status 200. Without a line feed the whole text is
  // tried as the status.
  const auto split = text.rfind('\n');
  CurlStatusReply reply;
  std::string_view status = text;
  if (split != std::string::npos) {
    reply.body = text.substr(0, split);
    status = std::string_view(text).substr(split + 1);
  }
  // The exit code only goes into the message. When curl fails but still prints "000", the result
  // is a reply with status 0, not an error.
  const auto number = read_status_text(status);
  if (!number)
    return fail(request_error(exit_code >= 0 ? fmt::format("no HTTP status from curl (exit Some({}))", exit_code)
                                             : std::string("no HTTP status from curl (exit None)")));
  reply.status = *number;
  return reply;
}

Result<CurlStatusReply> curl_post_with_status(std::string_view url, std::string_view body, std::string_view max_time) {
  const auto arguments = maker_request_arguments(url, max_time, true);
  auto ran = model::run_leased_curl_child({arguments, "", body});
  if (!ran) return fail(runner_error(ran.error()));
  return read_status_output(ran->out, ran->exit.code);
}

void curl_post_detached(std::string_view url, std::string_view body, std::string_view max_time) {
  // The worker may start after the caller's views are gone, so the arguments and the body are
  // captured as owned copies.
  platform::spawn_blocking("maker-request", [arguments = maker_request_arguments(url, max_time, false),
                                             body = std::string(body)](std::stop_token) {
    (void)model::run_leased_curl_child({arguments, "", body});
  }).detach();
}

std::vector<std::string> maker_file_request_arguments(std::string_view url, std::string_view max_time,
                                                      std::string_view response_file) {
  // No line feed precedes the status here: the response goes to the file, so standard output holds
  // nothing else.
  return {"-q",
          "-sS",
          "-X",
          "POST",
          "-H",
          "Content-Type: application/json",
          "--max-time",
          std::string(max_time),
          "--data-binary",
          "@-",
          "-o",
          std::string(response_file),
          "-w",
          "%{http_code}",
          std::string(url)};
}

Result<CurlFileReply> curl_post_status_to_file(std::string_view url, std::string_view body, std::string_view max_time) {
  // Made before curl is started; if this fails the function returns here and no request is sent.
  auto response_file = ZORVIK_TRY(make_response_file());
  const auto arguments = maker_file_request_arguments(url, max_time, response_file.string());
  auto ran = model::run_leased_curl_child({arguments, "", body});
  // curl has ended either way: what it wrote is read once and the file goes.
  auto written = platform::read_whole_file(response_file);
  (void)platform::remove_file(response_file);
  // Checked only after the file has been read and removed, so a failed run leaves no response file
  // behind either.
  if (!ran) {
    const std::string_view message = ran.error().message;
    constexpr std::string_view spawn = "curl spawn: ";
    // This form keeps the "curl spawn: " text as it is, where `runner_error` would reword it to
    // "curl unavailable: ".
    if (message.starts_with(spawn)) return fail(request_error(std::string(message)));
    return fail(runner_error(ran.error()));
  }
  CurlFileReply reply;
  reply.exit_code = ran->exit.code;
  // An unreadable status becomes 0 instead of an error, so the caller still gets the exit code and
  // curl's error text to judge by.
  reply.status = read_status_text(unicode::to_valid_utf8(ran->out)).value_or(0);
  reply.response = written ? unicode::to_valid_utf8(*written) : std::string();
  reply.error_text = model::curl_error_detail(ran->err);
  return reply;
}

}  // namespace zorvik::setup
