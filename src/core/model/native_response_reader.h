// Reads one answer of the model proxy, as a server-sent event stream or as a whole body, under
// fixed size bounds, and reports live progress. Used by the native model client, one reader per attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/model/model_call_shared.h"
#include "core/model/model_client.h"

namespace zorvik::model {

inline constexpr std::uint64_t kStreamByteLimit = 33554432;      // 32 MiB read from one stream
inline constexpr std::uint64_t kStreamEventByteLimit = 4194304;  // unparsed bytes plus current event data
inline constexpr std::uint64_t kOutputDeltaByteLimit = 2097152;  // output text deltas
inline constexpr std::uint64_t kWholeBodyByteLimit = 2097152;    // a body that does not stream

// The final response object, or the error that ends the call.
using ReadOutcome = Result<Json>;

// Whether a response head asks for stream reading: a 2xx status and a Content-Type made only of
// visible ASCII and tabs that contains "text/event-stream".
bool reads_as_event_stream(std::uint16_t status, const std::optional<std::string>& content_type);

class NativeResponseReader {
 public:
  NativeResponseReader(ModelCallShared& shared, std::uint16_t status, bool stream);

  // One chunk of the body. Returns the outcome when reading ends before the body does.
  std::optional<ReadOutcome> feed(std::string_view chunk);
  // The end of the body.
  ReadOutcome finish();

 private:
  std::optional<ReadOutcome> feed_stream(std::string_view chunk);
  std::optional<ReadOutcome> handle_event(const std::string& data);
  void take_line(std::string_view raw, std::vector<std::string>* completed);
  std::string join_data();

  ModelCallShared& shared_;
  std::uint16_t status_;
  bool stream_;

  // Stream reading.
  std::string buffer_;
  std::vector<std::string> data_lines_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t json_events_ = 0;
  std::uint64_t delta_bytes_ = 0;
  std::optional<Json> terminal_;

  // Whole-body reading.
  std::string body_;
};

}  // namespace zorvik::model
