// The live state of one model call (`ModelCallShared`), shared by counted references between
// the caller that watches the call and the client that streams it. Used by the model clients and the session engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::model {

inline constexpr std::string_view kModelStateConnecting = "connecting";
inline constexpr std::string_view kModelStateThinking = "thinking";
inline constexpr std::string_view kModelStateWriting = "writing";

// Called with the state text and the visible character count. It runs on the thread that
// streams the call, after every lock of the live state has been released.
using ModelCallObserver = std::function<void(std::string_view state, std::uint64_t visible_chars)>;

// Each field has a lock of its own; no two are ever held at once, and none across a wait.
struct ModelCallShared {
  std::mutex text_mutex;
  std::string visible_text;  // the output deltas of the current attempt

  std::mutex provider_mutex;
  std::optional<std::string> provider_model;

  std::mutex activity_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_activity;

  std::atomic<std::uint64_t> visible_chars{0};

  std::mutex state_mutex;
  std::optional<std::string> state;  // "connecting", "thinking" or "writing"

  std::mutex observer_mutex;
  std::shared_ptr<const ModelCallObserver> observer;
};

std::shared_ptr<ModelCallShared> new_model_call_shared();
// Clears the visible text, count, state, last activity and provider model; the observer stays.
void close_model_call_shared(ModelCallShared& shared);
void set_model_call_observer(ModelCallShared& shared, ModelCallObserver observer);

// Writes of the client.
void touch_model_call(ModelCallShared& shared);
// Touches; stores and reports the state only when it changed.
void set_model_state(ModelCallShared& shared, std::string_view state);
// Touches, appends, counts the delta's scalar values, stores "writing" and reports it.
void append_visible_delta(ModelCallShared& shared, std::string_view delta);
void notify_model_observer(ModelCallShared& shared, std::string_view state);
void record_provider_model(ModelCallShared& shared, std::string model);

// Reads of the caller.
std::string model_call_visible_text(ModelCallShared& shared);
std::optional<std::string> model_call_provider_model(ModelCallShared& shared);
std::optional<std::chrono::steady_clock::time_point> model_call_last_activity(ModelCallShared& shared);
std::optional<std::string> model_call_state(ModelCallShared& shared);
std::uint64_t model_call_visible_chars(const ModelCallShared& shared);

}  // namespace zorvik::model
