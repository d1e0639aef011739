// What the tests of an area's tools hand a `ToolSpec`: a host pin that holds (or one whose program
// changed since it was pinned), and a call carrying a reader's record; and the checks of what a
// reader made of the arguments.
#pragma once

#include <any>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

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

// The call the broker makes of a tool once its reader made `arguments`.
inline toolkit::ToolCall spec_call(const toolkit::ToolSpec& spec, const toolkit::HostPin& pin, std::any arguments) {
  toolkit::ToolCall call;
  call.tool_name = spec.name;
  call.pin = &pin;
  call.arguments = std::move(arguments);
  return call;
}

// The area's `ToolSpec` of the tool; a tool the area does not list ends the test program.
inline const toolkit::ToolSpec& spec_named(std::span<const toolkit::ToolSpec> specs, std::string_view name) {
  for (const auto& spec : specs)
    if (spec.name == name) return spec;
  ADD_FAILURE() << "the area lists no tool " << name;
  std::abort();
}

// The tool's reader makes exactly `expected` of the arguments.
template <typename Record>
void expect_read(std::span<const toolkit::ToolSpec> specs, std::string_view tool, const Json& args,
                 const Record& expected) {
  SCOPED_TRACE(std::string(tool) + " " + args.dump());
  auto read = spec_named(specs, tool).read(args);
  ASSERT_TRUE(read) << read.error().message;
  const auto* record = std::any_cast<Record>(&*read);
  ASSERT_NE(record, nullptr) << "the reader made another record";
  EXPECT_EQ(*record, expected);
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
