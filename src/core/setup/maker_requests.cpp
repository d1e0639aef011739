#include "core/setup/maker_requests.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/model/curl_model_transport.h"
#include "platform/runtime.h"

namespace zorvik::setup {

namespace {

Error request_error(std::string message) { return tool_error_with_message("maker_request", std::move(message)); }

// The runner's own failure texts, in the words of this request.
Error runner_error(const Error& error) {
  constexpr std::string_view spawn = "curl spawn: ", write = "write body: ";
  const std::string_view message = error.message;
  if (message.starts_with(spawn)) return request_error("curl unavailable: " + std::string(message.substr(spawn.size())));
  if (message.starts_with(write)) return request_error("write request: " + std::string(message.substr(write.size())));
  return request_error("await curl: " + error.message);
}

}  // namespace

std::vector<std::string> maker_request_arguments(std::string_view url, std::string_view max_time, bool with_status) {
  std::vector<std::string> args{"-q", "-sS", "--max-time", std::string(max_time), "-X", "POST",
                                "-H", "Content-Type: application/json", "--data-binary", "@-"};
  if (with_status) {
    args.push_back("-w");
    args.push_back("\n%{http_code}");
  }
  args.emplace_back(url);
  return args;
}

Result<CurlStatusReply> read_status_output(std::string_view output, int exit_code) {
  const std::string text = unicode::to_valid_utf8(output);
  const auto split = text.rfind('\n');
  CurlStatusReply reply;
  std::string_view status = text;
  if (split != std::string::npos) {
    reply.body = text.substr(0, split);
    status = std::string_view(text).substr(split + 1);
  }
  status = unicode::trim_white_space(status);
  if (status.starts_with('+')) status.remove_prefix(1);
  std::uint32_t number = 0;
  bool reads = !status.empty() && status.size() <= 5;
  for (char c : status) {
    if (c < '0' || c > '9') {
      reads = false;
      break;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!reads || number > 65535)
    return fail(request_error(exit_code >= 0 ? fmt::format("no HTTP status from curl (exit Some({}))", exit_code)
                                             : std::string("no HTTP status from curl (exit None)")));
  reply.status = static_cast<std::uint16_t>(number);
  return reply;
}

Result<CurlStatusReply> curl_post_with_status(std::string_view url, std::string_view body, std::string_view max_time) {
  const auto arguments = maker_request_arguments(url, max_time, true);
  auto ran = model::run_curl_child({arguments, "", body});
  if (!ran) return fail(runner_error(ran.error()));
  return read_status_output(ran->out, ran->exit.code);
}

void curl_post_detached(std::string_view url, std::string_view body, std::string_view max_time) {
  runtime::spawn_blocking("maker-request",
                          [arguments = maker_request_arguments(url, max_time, false), body = std::string(body)](
                              std::stop_token) { (void)model::run_curl_child({arguments, "", body}); })
      .detach();
}

}  // namespace zorvik::setup
