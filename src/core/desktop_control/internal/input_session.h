// One input call's hold on the X server: the connection it posts on, the keys and buttons it
// holds down, and the spare keycodes it lent to characters the keyboard map has no key for.
// Whatever way the call ends (done, a failed event, the emergency stop), everything held is
// released and every lent keycode is given back its empty row before the call answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control::internal {

// Keysyms the tools name.
inline constexpr std::uint32_t kKeysymReturn = 0xff0d;
inline constexpr std::uint32_t kKeysymTab = 0xff09;
inline constexpr std::uint32_t kKeysymShiftL = 0xffe1;

// How long a client that answers pings may take to read what was typed with the lent keycodes
// before it is given up on.
inline constexpr auto kClientRoundTripLimit = std::chrono::seconds(5);

// How to type one keysym: its keycode, and whether Shift gives its level.
struct KeyStroke {
  unsigned keycode = 0;
  bool shifted = false;
};

class InputSession {
 public:
  // The connection, XTEST and the keyboard map; a failure is "windows_api_failed" with `what`
  // and the reason.
  static Result<InputSession> open(std::string_view what);
  // The moved-from session gives back nothing.
  InputSession(InputSession&& other) noexcept;
  InputSession& operator=(InputSession&&) = delete;
  ~InputSession();

  // A key of the keyboard map at its first or second level, first levels first; or a spare
  // keycode lent to it earlier in this call.
  std::optional<KeyStroke> find(std::uint32_t keysym) const;
  bool has_spares() const { return !spares_.empty(); }
  // Lends spare keycodes to the first distinct keysyms of `upcoming` that have no key: a spare
  // that holds one of them keeps it, one typed with since the last settling is not touched. The
  // mapping is queued ahead of the events that use it.
  void lend_spares(std::span<const std::uint32_t> upcoming);
  // How a settling ended.
  enum class Settling : std::uint8_t { done, stopped, unanswered };
  // Once the events typed with lent keycodes were processed (after a sync), waits until the
  // client reading the keyboard has read them under the mapping they were typed with; then every
  // spare may be lent again. A client that answers pings is asked and its answer awaited, at most
  // kClientRoundTripLimit (`unanswered` past it, nothing settled); another gets a fixed time.
  // With `until_stopped`, the emergency stop cuts the wait short: `stopped`, and nothing is
  // settled (the call then ends; giving the keycodes back waits in full).
  Settling settle_spares(bool until_stopped);

  // Queues the events and keeps track of what they leave held down.
  void queue(std::span<const platform::X11InputEvent> events);
  // Sends what is queued and waits until the server has processed it.
  platform::X11InputReport sync();
  // Releases everything held, in reverse order of pressing, and waits for the server; the
  // report of that sync.
  platform::X11InputReport release_held();

 private:
  explicit InputSession(platform::X11Connection x11, platform::X11KeyboardMap map);
  void restore();
  // Queues the keycodes' new keysyms (0: none), keycodes ascending, as one change of the map.
  void queue_mappings(std::span<const std::pair<int, std::uint32_t>> changes);

  struct Lent {
    int keycode = 0;
    std::uint32_t keysym = 0;  // what the server maps it to now; 0: nothing
    bool settled = true;       // no event typed with it since the last settling
    bool changed = false;      // lent at least once in this call
  };

  std::optional<platform::X11Connection> x11_;
  platform::X11KeyboardMap map_;
  // The keyboard map's own keys by keysym.
  std::unordered_map<std::uint32_t, KeyStroke> keys_;
  std::vector<Lent> spares_;
  // Pressed and not yet released: (button?, code), in pressing order.
  std::vector<std::pair<bool, unsigned>> held_;
};

}  // namespace zorvik::desktop_control::internal
