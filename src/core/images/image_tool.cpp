/*
 * Turns a tool call's JSON arguments into an ImageRequest, runs it on the image worker and
 * describes the resulting file as JSON. image_request_of settles the output path first, then the
 * members shared by the three operations, then the input paths that edit or remix needs. Blank
 * prompts, unsupported ratios and the number of references are left to generate_image, which
 * applies the body rules. Paths from the arguments pass through expand_image_path, so later code
 * sees absolute ones.
 */
#include "core/images/image_tool.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/images/image_request.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"
#include "platform/whole_files.h"

namespace zorvik::images {

namespace fs = std::filesystem;

namespace {

Error tool_bad_args(std::string message) { return tool_error_with_message("bad_args", std::move(message)); }

// A member's text with white space trimmed; none when it is absent, not a text or blank.
std::optional<std::string> trimmed_member(const Json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = unicode::trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool ends_with_png(std::string_view path) {
  // The length test comes first because size() - 4 would wrap for a shorter path. Case is ignored,
  // so "a.PNG" passes.
  return path.size() >= 4 && unicode::ascii_lower(path.substr(path.size() - 4)) == ".png";
}

// The checks of the output path that run before anything is read or sent.
Result<std::string> checked_output_path(const Json& arguments) {
  const auto given = trimmed_member(arguments, "outputPath");
  if (!given) return fail(tool_bad_args("outputPath is required"));
  auto expanded = ZORVIK_TRY(expand_image_path(*given));
  if (!ends_with_png(expanded)) return fail(tool_bad_args("outputPath must end in .png"));
  // Any entry by that name, a dangling link too, would make the exclusive create fail after the
  // paid request.
  if (platform::describe_path(expanded, false))
    return fail(tool_error_with_message("output_exists",
                                        expanded + " already exists; generated images never overwrite a file"));
  const fs::path path(expanded);
  if (!path.has_relative_path()) return fail(tool_bad_args("outputPath has no parent directory"));
  const fs::path parent = path.parent_path();
  // Links are followed here, so a parent that is a link to a folder passes; generate_image's
  // stricter check refuses it later, still before the request is sent.
  auto folder = platform::describe_path(parent, true);
  if (!folder || folder->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_bad_args(fmt::format("output directory {} does not exist", parent.string())));
  return expanded;
}

Result<ImageRequest> image_request_of(std::string_view operation, const Json& arguments) {
  if (!arguments.is_object()) return fail(tool_bad_args("outputPath is required"));
  auto out_path = ZORVIK_TRY(checked_output_path(arguments));

  ImageRequest request;
  request.operation = std::string(operation);
  request.prompt = trimmed_member(arguments, "prompt").value_or("");
  request.aspectRatio = trimmed_member(arguments, "aspectRatio");
  const auto background = arguments.find("removeBackground");
  // Only a JSON true counts; the text "true" leaves the background in place.
  request.removeBackground = background != arguments.end() && background->is_boolean() && background->get<bool>();
  request.outPath = std::move(out_path);

  if (operation == "edit") {
    const auto input = trimmed_member(arguments, "inputPath");
    if (!input) return fail(tool_bad_args("inputPath is required for image.edit"));
    auto expanded = ZORVIK_TRY(expand_image_path(*input));
    request.imagePath = std::move(expanded);
  } else if (operation == "remix") {
    const auto list = arguments.find("referencePaths");
    if (list == arguments.end() || !list->is_array()) return fail(tool_bad_args("referencePaths is required"));
    // An empty list gets through this loop and is refused by check_image_args, as are more than
    // four items. Items are expanded untrimmed, unlike inputPath.
    for (const Json& item : *list) {
      if (!item.is_string()) return fail(tool_bad_args("referencePaths must be strings"));
      auto expanded = ZORVIK_TRY(expand_image_path(item.get_ref<const std::string&>()));
      request.referencePaths.push_back(std::move(expanded));
    }
  } else if (operation != "create") {
    return fail(tool_bad_args("unknown image operation " + unicode::debug_quoted(operation)));
  }
  return request;
}

}  // namespace

Result<std::string> expand_image_path(std::string_view path) {
  std::string expanded(path);
  // With /home/u as home, "~/a.png" becomes "/home/u/a.png". "~name/a.png" is not expanded and
  // fails the absolute test below, as does "~/a.png" when there is no home folder.
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = foundation::home_dir()) {
      expanded = path == "~" ? home->string() : (*home / path.substr(2)).string();
    }
  }
  if (!expanded.starts_with('/'))
    return fail(tool_bad_args(unicode::debug_quoted(path) + " must be an absolute or ~-relative path"));
  return expanded;
}

Result<Json> execute_image_generate(std::string_view operation, const Json& arguments) {
  auto request = image_request_of(operation, arguments);
  if (!request) return fail(request.error());
  // The lambda holds the request by reference and moves it out, so it may run once and only while
  // this call waits. No stop token is passed: curl's time limit is what bounds the exchange.
  auto generated = ZORVIK_TRY(foundation::run_tool_operation<ImageResult>(
      kImageToolThread, [&request]() { return generate_image(std::move(*request)); }));

  // Hash and size come from the bytes on disk, not from memory. The input-image limit does not
  // apply to this read.
  auto bytes = platform::read_file_within(generated.path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes)
    return fail(tool_error_with_message(
        "write_failed", fmt::format("re-read {}: {}", generated.path, platform::io_error_text(bytes.error()))));
  Json result = Json::object();
  result["assetId"] = "local-file:sha256:" + hex_lower(sha256(*bytes));
  result["path"] = generated.path;
  result["operation"] = generated.operation;
  result["bytes"] = bytes->size();
  // Unknown values are written as null, so a successful answer has the same members every time.
  result["creditsUsed"] = generated.creditsUsed ? Json(*generated.creditsUsed) : Json(nullptr);
  result["requestId"] = generated.requestId ? Json(*generated.requestId) : Json(nullptr);
  return result;
}

}  // namespace zorvik::images
