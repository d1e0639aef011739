/*
 * Binds the three tool names to one shared reader and one templated runner, so the rows differ
 * only in name and in the operation text passed on.
 */
#include "core/images/tools.h"

#include <any>
#include <array>
#include <string_view>

#include "core/images/image_tool.h"

namespace zorvik::images {

namespace {

using toolkit::ToolCall;

// Nothing is checked here; run_image takes the value back out as ImageArgs, so the type stored
// must stay the same.
Result<std::any> read_image(const Json& args) { return std::any(ImageArgs{args}); }

// After the host pin, the operation the tool names with the arguments as they are.
template <const std::string_view& kOperation>
Result<Json> run_image(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<ImageArgs>(call));
  return execute_image_generate(kOperation, args->arguments);
}

// These sit at namespace scope because run_image takes its operation as a reference template
// argument, which needs an object with static storage.
constexpr std::string_view kCreate = "create";
constexpr std::string_view kEdit = "edit";
constexpr std::string_view kRemix = "remix";

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "image.create", .read = read_image, .run = run_image<kCreate>},
    {.name = "image.edit", .read = read_image, .run = run_image<kEdit>},
    {.name = "image.remix", .read = read_image, .run = run_image<kRemix>},
});

}  // namespace

std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::images
