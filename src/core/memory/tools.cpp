/*
 * Connects the two memory tools to the functions that read and append memory files. Each spec
 * pairs a reader, which turns the JSON arguments into a typed record, with a run function that
 * takes the record back out of the call and passes its fields on.
 */
#include "core/memory/tools.h"

#include <any>
#include <array>

#include "core/memory/memory_files.h"
#include "core/toolkit/arguments.h"

namespace zorvik::memory {

namespace {

using toolkit::ToolCall;

Result<std::any> read_read(const Json& args) {
  auto name = ZORVIK_TRY(toolkit::read_text_argument(args, "name"));
  // The record type stored in the std::any must be the one run_read asks arguments_of for; change
  // both together.
  return MemoryReadArgs{std::move(name), toolkit::read_u64_argument(args, "maxChars")};
}

Result<std::any> read_append(const Json& args) {
  auto text = ZORVIK_TRY(toolkit::read_text_argument(args, "text"));
  return MemoryAppendArgs{std::move(text), toolkit::read_optional_text_argument(args, "name")};
}

Result<Json> run_read(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<MemoryReadArgs>(call));
  return read_memory_document(args->name, args->max_chars);
}

Result<Json> run_append(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<MemoryAppendArgs>(call));
  const auto& name = args->name;
  // The view points into the record held by `args`, which outlives the call.
  return append_memory_note(args->text, name ? std::optional<std::string_view>(*name) : std::nullopt);
}

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "memory.read", .read = read_read, .run = run_read},
    {.name = "memory.append", .read = read_append, .run = run_append},
});

}  // namespace

std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::memory
