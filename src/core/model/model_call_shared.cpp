#include "core/model/model_call_shared.h"

#include "base/unicode.h"

namespace zorvik::model {

std::shared_ptr<ModelCallShared> new_model_call_shared() { return std::make_shared<ModelCallShared>(); }

void close_model_call_shared(ModelCallShared& shared) {
  {
    std::lock_guard lock(shared.text_mutex);
    shared.visible_text.clear();
  }
  shared.visible_chars.store(0);
  {
    std::lock_guard lock(shared.state_mutex);
    shared.state.reset();
  }
  {
    std::lock_guard lock(shared.activity_mutex);
    shared.last_activity.reset();
  }
  std::lock_guard lock(shared.provider_mutex);
  shared.provider_model.reset();
}

void set_model_call_observer(ModelCallShared& shared, ModelCallObserver observer) {
  auto held = std::make_shared<const ModelCallObserver>(std::move(observer));
  std::lock_guard lock(shared.observer_mutex);
  shared.observer = std::move(held);
}

void touch_model_call(ModelCallShared& shared) {
  std::lock_guard lock(shared.activity_mutex);
  shared.last_activity = std::chrono::steady_clock::now();
}

void set_model_state(ModelCallShared& shared, std::string_view state) {
  touch_model_call(shared);
  {
    std::lock_guard lock(shared.state_mutex);
    if (shared.state && *shared.state == state) return;
    shared.state = std::string(state);
  }
  notify_model_observer(shared, state);
}

void append_visible_delta(ModelCallShared& shared, std::string_view delta) {
  touch_model_call(shared);
  {
    std::lock_guard lock(shared.text_mutex);
    shared.visible_text.append(delta);
  }
  shared.visible_chars.fetch_add(unicode::count_scalars(delta));
  {
    std::lock_guard lock(shared.state_mutex);
    shared.state = std::string(kModelStateWriting);
  }
  notify_model_observer(shared, kModelStateWriting);
}

void notify_model_observer(ModelCallShared& shared, std::string_view state) {
  std::shared_ptr<const ModelCallObserver> observer;
  {
    std::lock_guard lock(shared.observer_mutex);
    observer = shared.observer;
  }
  // Called without any lock held, so the observer may read the live state itself.
  if (observer && *observer) (*observer)(state, shared.visible_chars.load());
}

void record_provider_model(ModelCallShared& shared, std::string model) {
  std::lock_guard lock(shared.provider_mutex);
  shared.provider_model = std::move(model);
}

std::string model_call_visible_text(ModelCallShared& shared) {
  std::lock_guard lock(shared.text_mutex);
  return shared.visible_text;
}

std::optional<std::string> model_call_provider_model(ModelCallShared& shared) {
  std::lock_guard lock(shared.provider_mutex);
  return shared.provider_model;
}

std::optional<std::chrono::steady_clock::time_point> model_call_last_activity(ModelCallShared& shared) {
  std::lock_guard lock(shared.activity_mutex);
  return shared.last_activity;
}

std::optional<std::string> model_call_state(ModelCallShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  return shared.state;
}

std::uint64_t model_call_visible_chars(const ModelCallShared& shared) { return shared.visible_chars.load(); }

}  // namespace zorvik::model
