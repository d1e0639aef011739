/*
 * Maps the backend setting to a selection and renders a selection as JSON. select_input_backend
 * answers injection on every path; what varies is the reason, which tells whether the setting was
 * missing, asked for injection or asked for something else. input_backend_status_json turns that
 * reason into a string or a nested object and adds the capability flags.
 */
#include "core/desktop_control/input_backend.h"

#include "base/overloaded.h"
#include "base/unicode.h"
#include "core/foundation/service_config.h"

namespace zorvik::desktop_control {

InputBackendSelection select_input_backend() {
  const auto value = foundation::input_backend_setting();
  // A setting that is not valid UTF-8 counts as not set, so the text handled below is known to be
  // well formed.
  if (!value || !unicode::is_valid_utf8(*value)) return {InputBackend::injection, InputBackendDefault{}};
  const std::string_view trimmed = unicode::trim_white_space(*value);
  if (trimmed.empty()) return {InputBackend::injection, InputBackendDefault{}};
  std::string normalised = unicode::ascii_lower(trimmed);
  // Case is already folded, so dropping hyphens and underscores lets "Virtual-HID", "virtual_hid"
  // and "virtualHid" all match one spelling.
  std::erase_if(normalised, [](char c) { return c == '-' || c == '_'; });
  if (normalised == "injection") return {InputBackend::injection, InputBackendRequested{}};
  // The reason names the backend by one fixed spelling, so a setting of "hid" is reported as
  // "virtualHid" too.
  if (normalised == "virtualhid" || normalised == "hid")
    return {InputBackend::injection, InputBackendFellBack{"virtualHid", "no virtual HID device is installed"}};
  // The message quotes the trimmed setting with its case and punctuation kept, not the normalised
  // form used for matching.
  return {InputBackend::injection,
          InputBackendFellBack{"unknown", std::string(foundation::kInputBackendVariable) + "=" + std::string(trimmed) +
                                              " is not a known backend"}};
}

OrderedJson input_backend_status_json(const InputBackendSelection& selection) {
  const bool virtual_hid = selection.active == InputBackend::virtual_hid;
  // std::visit needs a handler for every alternative and one common return type, so the plain
  // reasons are wrapped in OrderedJson too. A fallback renders as {"fellBack": {"wanted": ...,
  // "because": ...}}. A new reason type needs a handler here.
  OrderedJson reason = std::visit(Overloaded{
                                      [](const InputBackendDefault&) { return OrderedJson("default"); },
                                      [](const InputBackendRequested&) { return OrderedJson("requested"); },
                                      [](const InputBackendFellBack& fell) {
                                        OrderedJson inner = OrderedJson::object();
                                        inner["wanted"] = fell.wanted;
                                        inner["because"] = fell.because;
                                        OrderedJson outer = OrderedJson::object();
                                        outer["fellBack"] = std::move(inner);
                                        return outer;
                                      },
                                      [](const InputBackendNotOnThisPlatform& missing) {
                                        OrderedJson inner = OrderedJson::object();
                                        inner["wanted"] = missing.wanted;
                                        OrderedJson outer = OrderedJson::object();
                                        outer["notOnThisPlatform"] = std::move(inner);
                                        return outer;
                                      },
                                  },
                                  selection.reason);
  OrderedJson capabilities = OrderedJson::object();
  capabilities["applications"] = true;
  capabilities["globalHotkeys"] = true;
  // The one capability that depends on the active backend; it is false under injection.
  capabilities["rawInputClients"] = virtual_hid;
  capabilities["secureDesktop"] = false;
  // Keys keep the order in which they are added, so moving these lines changes the answer's
  // layout.
  OrderedJson answer = OrderedJson::object();
  answer["active"] = virtual_hid ? "virtualHid" : "injection";
  answer["reason"] = std::move(reason);
  answer["capabilities"] = std::move(capabilities);
  answer["virtualHidSupported"] = true;
  answer["virtualHidAvailable"] = false;
  return answer;
}

}  // namespace zorvik::desktop_control
