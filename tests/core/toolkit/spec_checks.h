// Small helpers for the tests of an area's tool specs: a host pin that holds or one whose
// program changed since it was taken, a spec found by name, and a reader's record.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <span>
#include <string>
#include <string_view>

#include "core/toolkit/tool_spec.h"

namespace zorvik::test {

inline toolkit::HostIdentity spec_test_identity(char digit) {
  return toolkit::HostIdentity{.modified_ns = 1,
                               .content_sha256 = std::string(64, digit),
                               .path_sha256 = std::string(64, 'b'),
                               .trust = std::string(toolkit::kTrustLabel),
                               .size = 1};
}

// A pin whose program is unchanged.
inline toolkit::HostPin steady_pin() {
  return toolkit::HostPin{spec_test_identity('a'),
                          [] { return Result<toolkit::HostIdentity>(spec_test_identity('a')); }};
}

// A pin whose program changed after it was taken: every check of it fails.
inline toolkit::HostPin changed_pin() {
  return toolkit::HostPin{spec_test_identity('a'),
                          [] { return Result<toolkit::HostIdentity>(spec_test_identity('c')); }};
}

inline const toolkit::ToolSpec& spec_named(std::span<const toolkit::ToolSpec> specs, std::string_view name) {
  for (const auto& spec : specs)
    if (spec.name == name) return spec;
  ADD_FAILURE() << "no spec named " << name;
  static const toolkit::ToolSpec none{};
  return none;
}

// The record the tool's reader makes of `args`, or the reader's error.
template <typename Args>
Result<Args> read_as(std::span<const toolkit::ToolSpec> specs, std::string_view name, const Json& args) {
  const auto& spec = spec_named(specs, name);
  if (!spec.read) return fail(Error{"no_reader", std::string(name)});
  auto read = spec.read(args);
  if (!read) return fail(read.error());
  const Args* record = std::any_cast<Args>(&*read);
  if (!record) return fail(Error{"wrong_record", std::string(name)});
  return *record;
}

}  // namespace zorvik::test
