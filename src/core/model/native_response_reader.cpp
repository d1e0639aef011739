#include "core/model/native_response_reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/saturating.h"
#include "base/unicode.h"
#include "core/model/model_response.h"

namespace zorvik::model {

namespace {

Error event_bound_error() {
  return model_error_upstream_text("a native response stream event exceeded the bounded size");
}

// Decoded with replacement of ill-formed UTF-8, every trailing CR and LF removed.
std::string decode_line(std::string_view raw) {
  std::string line = unicode::to_valid_utf8(raw);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The data of a "data:" line, less one leading space; none for any other line.
std::optional<std::string_view> data_of(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

// Far deeper than any answer of the proxy; a deeper value would exhaust the stack of the
// thread that copies it, so it counts as not JSON.
constexpr int kMaxJsonDepth = 128;
struct TooDeep {};

// Events and error bodies are read leniently (a repeated key keeps its last value).
std::expected<Json, std::string> parse_json(std::string_view text) {
  auto limit_depth = [](int depth, Json::parse_event_t event, Json& /*parsed*/) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    return std::unexpected(what);
  }
}

bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

}  // namespace

bool reads_as_event_stream(std::uint16_t status, const std::optional<std::string>& content_type) {
  return status >= 200 && status <= 299 && content_type && is_visible_header_text(*content_type) &&
         content_type->find("text/event-stream") != std::string::npos;
}

NativeResponseReader::NativeResponseReader(ModelCallShared& shared, std::uint16_t status, bool stream)
    : shared_(shared), status_(status), stream_(stream) {}

std::optional<ReadOutcome> NativeResponseReader::feed(std::string_view chunk) {
  touch_model_call(shared_);
  if (stream_) return feed_stream(chunk);
  if (body_.size() + chunk.size() > kWholeBodyByteLimit)
    return std::unexpected(model_error_upstream_text("native response exceeded the bounded body limit"));
  body_.append(chunk);
  return std::nullopt;
}

std::string NativeResponseReader::join_data() {
  std::string joined;
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += data_lines_[i];
  }
  data_lines_.clear();
  data_bytes_ = 0;
  return joined;
}

void NativeResponseReader::take_line(std::string_view raw, std::vector<std::string>* completed) {
  const std::string line = decode_line(raw);
  if (line.empty()) {
    if (!data_lines_.empty()) completed->push_back(join_data());
    return;
  }
  if (auto data = data_of(line)) {
    data_bytes_ += data->size();
    data_lines_.emplace_back(*data);
  }
  // Event names, ids, retry hints and comments carry nothing this reader needs.
}

std::optional<ReadOutcome> NativeResponseReader::feed_stream(std::string_view chunk) {
  received_ = saturating_add(received_, chunk.size());
  if (received_ > kStreamByteLimit)
    return std::unexpected(model_error_upstream_text("native response stream exceeded the bounded size"));
  buffer_.append(chunk);
  if (buffer_.size() + data_bytes_ > kStreamEventByteLimit) return std::unexpected(event_bound_error());

  // Split every complete line first; the events they finish are handled afterwards, in order.
  std::vector<std::string> completed;
  std::size_t consumed = 0;
  for (std::size_t lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n', consumed)) {
    const std::string_view raw(buffer_.data() + consumed, lf + 1 - consumed);
    consumed = lf + 1;
    take_line(raw, &completed);
    if (data_bytes_ + (buffer_.size() - consumed) > kStreamEventByteLimit) return std::unexpected(event_bound_error());
  }
  buffer_.erase(0, consumed);

  for (const auto& data : completed) {
    if (auto outcome = handle_event(data)) return outcome;
  }
  return std::nullopt;
}

std::optional<ReadOutcome> NativeResponseReader::handle_event(const std::string& data) {
  if (data == "[DONE]") {
    if (terminal_) return *terminal_;
    return std::nullopt;
  }
  auto parsed = parse_json(data);
  if (!parsed) return std::nullopt;
  json_events_ = saturating_add(json_events_, 1);
  const Json& event = *parsed;
  if (!event.is_object()) return std::nullopt;
  const auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return std::nullopt;
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "error") {
    const auto error_it = event.find("error");
    Json body = Json::object();
    body["error"] = error_it != event.end() ? *error_it : event;
    return std::unexpected(map_proxy_error(200, body));
  }
  if (type == "response.queued" || type == "response.created" || type == "response.in_progress") {
    const auto response_it = event.find("response");
    if (response_it != event.end() && response_it->is_object()) {
      const auto model_it = response_it->find("model");
      if (model_it != response_it->end() && model_it->is_string() &&
          !unicode::trim_white_space(model_it->get_ref<const std::string&>()).empty())
        record_provider_model(shared_, bounded_provider_model(model_it->get_ref<const std::string&>()));
    }
    if (model_call_visible_chars(shared_) == 0) set_model_state(shared_, kModelStateThinking);
    return std::nullopt;
  }
  if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
    const auto response_it = event.find("response");
    auto response = ZORVIK_TRY(
        terminal_event_response(type, response_it != event.end() ? std::optional<Json>(*response_it) : std::nullopt));
    terminal_ = std::move(response);
    return *terminal_;
  }
  if (type == "response.output_text.delta") {
    const auto delta_it = event.find("delta");
    if (delta_it == event.end() || !delta_it->is_string()) return std::nullopt;
    const std::string& delta = delta_it->get_ref<const std::string&>();
    delta_bytes_ = saturating_add(delta_bytes_, delta.size());
    if (delta_bytes_ > kOutputDeltaByteLimit)
      return std::unexpected(model_error_upstream_text("native response output exceeded the bounded size"));
    append_visible_delta(shared_, delta);
  }
  return std::nullopt;
}

ReadOutcome NativeResponseReader::finish() {
  if (!stream_) {
    auto parsed = parse_json(body_);
    if (status_ >= 200 && status_ <= 299) {
      if (!parsed) return std::unexpected(model_error_parse("native response not JSON: " + parsed.error()));
      return std::move(*parsed);
    }
    return std::unexpected(map_proxy_error(status_, parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt));
  }

  // A last line without its line feed still counts; the size bounds no longer apply to it.
  if (!buffer_.empty()) {
    const std::string line = decode_line(buffer_);
    buffer_.clear();
    if (auto data = data_of(line)) data_lines_.emplace_back(*data);
  }
  if (!data_lines_.empty()) {
    if (auto outcome = handle_event(join_data())) return std::move(*outcome);
  }
  if (terminal_) return *terminal_;
  return std::unexpected(model_error_network(
      fmt::format("native response stream ended before the response completed ({} events, {} visible characters)",
                  json_events_, model_call_visible_chars(shared_))));
}

}  // namespace zorvik::model
