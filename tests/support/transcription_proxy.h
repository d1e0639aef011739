// The model proxy's transcription route played on 127.0.0.1 over real TLS: each request to it is
// recorded and answered from the test's script in order (a status with a body, or a connection cut
// after the request was read); a request beyond the script gets an HTTP 400. While this lives the
// program's model proxy address points at it (with "/v1", as the real base) and its CA is trusted.
// `multipart_parts` reads a recorded multipart/form-data body back into its parts.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::test {

struct TranscriptionAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool cut = false;  // the connection is reset instead of answered
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string value;
};

// The parts of a body cut by the boundary its Content-Type names; none when it does not parse.
inline std::optional<std::vector<MultipartPart>> multipart_parts(const RecordedRequest& request) {
  const std::string type = request.header("content-type");
  const std::string marker = "multipart/form-data; boundary=";
  if (!type.starts_with(marker)) return std::nullopt;
  const std::string delimiter = "--" + type.substr(marker.size());
  const std::string& body = request.body;
  std::vector<MultipartPart> parts;
  std::size_t at = 0;
  for (;;) {
    if (body.compare(at, delimiter.size(), delimiter) != 0) return std::nullopt;
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    MultipartPart part;
    std::string_view head(body.data() + at, head_end - at);
    for (std::size_t line_start = 0; line_start <= head.size();) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      const auto quoted = [&](std::string_view key) -> std::optional<std::string> {
        const std::size_t k = line.find(key);
        if (k == std::string_view::npos) return std::nullopt;
        const std::size_t open = k + key.size();
        const std::size_t close = line.find('"', open);
        return std::string(line.substr(open, close - open));
      };
      if (line.starts_with("Content-Disposition: form-data; ")) {
        part.name = quoted(" name=\"").value_or("");
        part.filename = quoted("; filename=\"");
      } else if (line.starts_with("Content-Type: ")) {
        part.content_type = std::string(line.substr(14));
      } else {
        return std::nullopt;
      }
      line_start = line_end + 2;
    }
    at = head_end + 4;
    const std::size_t next = body.find("\r\n" + delimiter, at);
    if (next == std::string::npos) return std::nullopt;
    part.value = body.substr(at, next - at);
    parts.push_back(std::move(part));
    at = next + 2;
  }
}

class TranscriptionProxy {
 public:
  TranscriptionProxy()
      : server_([this](ServerExchange& exchange) { serve(exchange); }),
        ca_(server_.ca_pem()),
        proxy_env_("ZORVIK_MODEL_PROXY_URL", server_.url("/v1")) {}

  void script(std::vector<TranscriptionAnswer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& answer : answers) answers_.push_back(std::move(answer));
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  void serve(ServerExchange& exchange) {
    std::optional<TranscriptionAnswer> answer;
    {
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (!answer) answer = TranscriptionAnswer{400, R"({"error":{"message":"unscripted request"}})"};
    if (answer->cut) {
      exchange.abort_connection(true);
      return;
    }
    exchange.send_whole(answer->status, answer->content_type, answer->body);
  }

  std::mutex mutex_;
  std::deque<TranscriptionAnswer> answers_;
  LoopbackTlsServer server_;
  TrustedCa ca_;
  ScopedEnv proxy_env_;
};

}  // namespace zorvik::test
