// Which input backend posts the desktop tools' events, and why: synthetic injection through the
// X server is the only one built; a request for a virtual HID device, or anything else, is
// answered with the reason the injection stays active. The setting is read afresh on every call.
// Used by the front-end status command.
#pragma once

#include <string>
#include <variant>

#include "base/json.h"

namespace zorvik::desktop_control {

enum class InputBackend { injection, virtual_hid };

struct InputBackendDefault {};
struct InputBackendRequested {};
struct InputBackendFellBack {
  std::string wanted;
  std::string because;
};
struct InputBackendNotOnThisPlatform {
  std::string wanted;
};
using InputBackendReason =
    std::variant<InputBackendDefault, InputBackendRequested, InputBackendFellBack, InputBackendNotOnThisPlatform>;

struct InputBackendSelection {
  InputBackend active = InputBackend::injection;
  InputBackendReason reason;
};

InputBackendSelection select_input_backend();
// {"active", "reason", "capabilities", "virtualHidSupported", "virtualHidAvailable"}, in that order.
OrderedJson input_backend_status_json(const InputBackendSelection& selection);

}  // namespace zorvik::desktop_control
