// A stand-in for the desktop shell that records what the application asked of it: window
// operations in order, and emitted events.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/app_shell.h"

namespace zorvik::test {

// Window state lives in the shell's map, keyed by label, and the window objects hold only a
// reference to the shell and that label. Each lookup builds a new handle, so two handles for one
// label see the same state. Every operation on a handle first appends to the shared log and then
// changes the map entry. The shell must outlive its handles, since they do not keep it alive.
class FakeShell : public foundation::AppShell, public std::enable_shared_from_this<FakeShell> {
 public:
  struct WindowState {
    bool exists = true;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    // When set, is_focused returns an error in place of the flag; other calls are unaffected.
    bool focus_query_fails = false;
  };

  std::map<std::string, WindowState> windows{{"overlay", {}}, {"wizard", {}}};
  std::vector<std::string> ops;                             // "overlay.show", ...
  std::vector<std::pair<std::string, std::string>> events;  // (name, payload)
  std::multimap<std::string, foundation::EventListener> listeners;

  std::shared_ptr<foundation::AppWindow> find_window(std::string_view label) override;
  // A configured window (one the map names) closed earlier is made again, hidden.
  std::shared_ptr<foundation::AppWindow> open_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return nullptr;
    if (!it->second.exists) {
      ops.push_back(std::string(label) + ".made");
      // Resets every flag, so a focus_query_fails set before the close is cleared too.
      it->second = WindowState{};
    }
    return find_window(label);
  }
  Result<void> emit(std::string_view name, std::string payload_json) override {
    events.emplace_back(std::string(name), payload_json);
    auto [first, last] = listeners.equal_range(std::string(name));
    std::vector<foundation::EventListener> targets;
    // Listeners are copied out before any runs, so one that registers another for the same name
    // does not extend this round; the newcomer first hears the next emit.
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
    for (auto& l : targets) l(payload_json);
    return {};
  }
  void listen(std::string name, foundation::EventListener listener) override {
    listeners.emplace(std::move(name), std::move(listener));
  }
};

class FakeWindow : public foundation::AppWindow {
 public:
  FakeWindow(FakeShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Result<void> show() override {
    return op("show", [](auto& w) { w.visible = true; });
  }
  Result<void> hide() override {
    return op("hide", [](auto& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  Result<void> unminimize() override {
    return op("unminimize", [](auto& w) { w.minimized = false; });
  }
  Result<void> set_focus() override {
    return op("set_focus", [](auto& w) {
      w.visible = true;
      w.focused = true;
    });
  }
  Result<void> close() override {
    return op("close", [](auto& w) {
      // The map entry stays, which lets open_window tell a closed window from an unknown label.
      w.exists = false;
      w.visible = false;
    });
  }
  Result<bool> is_visible() override { return state().visible; }
  Result<bool> is_focused() override {
    if (state().focus_query_fails) return fail(tool_error_new("failed", "no answer"));
    return state().focused;
  }

 private:
  // Indexing inserts a default entry, with exists true, if the label has been erased from the map.
  FakeShell::WindowState& state() { return shell_.windows[label_]; }
  template <typename F>
  Result<void> op(const char* name, F change) {
    shell_.ops.push_back(label_ + "." + name);
    change(state());
    return {};
  }
  FakeShell& shell_;
  std::string label_;
};

// Defined here because make_shared needs the complete FakeWindow type. Unknown and closed labels
// both give null.
inline std::shared_ptr<foundation::AppWindow> FakeShell::find_window(std::string_view label) {
  auto it = windows.find(std::string(label));
  if (it == windows.end() || !it->second.exists) return nullptr;
  return std::make_shared<FakeWindow>(*this, std::string(label));
}

}  // namespace zorvik::test
