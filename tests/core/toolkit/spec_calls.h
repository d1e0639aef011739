// What the tests of an area's tool specs hand a spec: a host pin that holds (or one whose program
// changed since it was pinned), and a call carrying a reader's record.
#pragma once

#include <any>
#include <utility>

#include "core/toolkit/tool_spec.h"

namespace zorvik::test {

inline toolkit::HostIdentity pinned_identity() {
  return toolkit::HostIdentity{.modified_ns = 1,
                               .content_sha256 = std::string(64, 'a'),
                               .path_sha256 = std::string(64, 'b'),
                               .trust = std::string(toolkit::kTrustLabel),
                               .size = 1};
}

// A pin whose program is unchanged.
inline toolkit::HostPin holding_pin() {
  return toolkit::HostPin{pinned_identity(), [] { return Result<toolkit::HostIdentity>(pinned_identity()); }};
}

// A pin whose program was replaced after it was pinned: every run must refuse before it acts.
inline toolkit::HostPin moved_pin() {
  return toolkit::HostPin{pinned_identity(), [] {
                            auto changed = pinned_identity();
                            changed.size = 2;
                            return Result<toolkit::HostIdentity>(changed);
                          }};
}

// The call the broker makes of a spec once its reader made `arguments`.
inline toolkit::ToolCall spec_call(const toolkit::ToolSpec& spec, const toolkit::HostPin& pin, std::any arguments) {
  toolkit::ToolCall call;
  call.tool_name = spec.name;
  call.pin = &pin;
  call.arguments = std::move(arguments);
  return call;
}

inline const toolkit::ToolSpec* find_spec(std::span<const toolkit::ToolSpec> specs, std::string_view name) {
  for (const auto& spec : specs)
    if (spec.name == name) return &spec;
  return nullptr;
}

}  // namespace zorvik::test
