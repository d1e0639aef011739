/*
 * Carries one image operation from request to written file. generate_image drives the order: proxy
 * address, request body with its input images, output folder, credential, curl run, reply, file.
 * The refusals that cost nothing come first, because the curl run is the paid step. The steps
 * answer with a Result, and the first failure ends the operation with its own error code.
 * check_image_args builds the body, map_image_reply turns the proxy's answer into a result and raw
 * image bytes, and check_image_output_path publishes those bytes and supplies the path the result
 * still lacks.
 */
#include "core/images/image_request.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/clock.h"
#include "base/slot.h"
#include "base/unicode.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/model/curl_model_transport.h"
#include "core/model/proxy_request.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"
#include "platform/whole_files.h"

namespace zorvik::images {

namespace fs = std::filesystem;

namespace {

constexpr auto kAspectRatios = std::to_array<std::string_view>({"1:1", "3:2", "2:3", "auto"});
constexpr std::string_view kBudgetNotice =
    " (the included image budget is used up; adding budget is a purchase the owner makes in Quillmere account "
    "settings)";
// curl's whole-exchange limit: the only time limit of an image operation.
constexpr std::string_view kImageMaxTime = "120";

#ifdef ZORVIK_TEST_SEAMS
Slot<std::string>& seam_max_time() {
  static Slot<std::string> slot;
  return slot;
}
std::string image_max_time() { return seam_max_time().get().value_or(std::string(kImageMaxTime)); }
#else
std::string image_max_time() { return std::string(kImageMaxTime); }
#endif

Error bad_args(std::string message) { return tool_error_with_message("bad_args", std::move(message)); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

Result<void> check_aspect_ratio(const std::optional<std::string>& ratio) {
  if (!ratio) return {};
  for (std::string_view allowed : kAspectRatios)
    if (*ratio == allowed) return {};
  return fail(tool_error_with_message(
      "unsupported_aspect_ratio",
      fmt::format("aspect ratio {} is not rendered exactly by the image backend; use one of 1:1, 3:2, 2:3, auto",
                  unicode::debug_quoted(*ratio))));
}

// The view points into `reply` and must not outlive it. A missing member, one that is not text and
// an empty text all give the empty view; has_text tells the last from the other two.
std::string_view text_member(const Json& reply, std::string_view key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}
bool has_text(const Json& reply, std::string_view key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string();
}
std::optional<std::string> optional_text(const Json& reply, std::string_view key) {
  if (!has_text(reply, key)) return std::nullopt;
  return std::string(text_member(reply, key));
}

// The backend's status, usable only as a non-negative integer.
std::optional<std::uint64_t> usable_status(const Json& reply) {
  const auto it = reply.find("status");
  if (it == reply.end()) return std::nullopt;
  // Unsigned is asked first because the library counts unsigned numbers as integers too, and one
  // above the signed range would be misread through get<std::int64_t>. A number written as 402.0
  // is a float and gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const Json& reply, std::string_view key) {
  const auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // Above 9223372036854775807 the cast would turn negative, so the value counts as absent
    // instead.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Code and message are picked separately, so one "error" text can serve as both. The reply
// {"error_code":"busy","status":503} gives code "busy" and message "image generation failed (image
// backend status 503)"; {"error":"spend_cap"} gives "spend_cap" as the code and as the start of
// the message, followed by the budget notice.
Error reply_failure(const Json& reply) {
  const std::string code(has_text(reply, "error_code") ? text_member(reply, "error_code")
                         : has_text(reply, "error")    ? text_member(reply, "error")
                                                       : "image_error");
  const std::string message(has_text(reply, "message") ? text_member(reply, "message")
                            : has_text(reply, "error") ? text_member(reply, "error")
                                                       : "image generation failed");
  const auto status = usable_status(reply);
  // Budget is tested before the plain status, so a 402 shows the notice and not its number. The
  // text search is case-sensitive, and an absent status never equals 402.
  if (code.find("spend_cap") != std::string::npos || code.find("BUDGET") != std::string::npos || status == 402u)
    return tool_error_with_message(code, message + std::string(kBudgetNotice));
  if (!status) return tool_error_with_message(code, message);
  return tool_error_with_message(code, fmt::format("{} (image backend status {})", message, *status));
}

// The parent folder of an output path; none for a root or an empty path. A bare file name has
// the empty path as its parent, which no folder check passes.
std::optional<fs::path> output_parent(const fs::path& path) {
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

std::string curl_exit_text(const platform::ChildExit& exit) {
  // A child ended by a signal has no exit code to show, hence "None"; a normal exit with 28 reads
  // "Some(28)".
  return exit.signal != 0 ? std::string("None") : fmt::format("Some({})", exit.code);
}

}  // namespace

Result<std::string> read_image_input_base64(std::string_view path) {
  auto bytes = platform::read_file_within(fs::path(path), kMaxInputImageBytes);
  if (!bytes)
    return fail(tool_error_with_message(
        "input_read_failed", fmt::format("cannot read {}: {}", path, platform::io_error_text(bytes.error()))));
  if (bytes->empty()) return fail(tool_error_with_message("input_empty", fmt::format("{} is empty", path)));
  return base64::encode(*bytes, base64::Form::standard);
}

// Checks run from cheap to costly: the ratio, then the prompt and the presence or number of paths,
// and only then are files read. The body is built along the way and is dropped at the first
// failure.
Result<Json> check_image_args(const ImageRequest& request) {
  Json body = Json::object();
  if (request.version) body["version"] = *request.version;
  // JSON has no form for infinity or NaN, so a scaling that is not finite is sent as null.
  if (request.testTimeScaling)
    body["test_time_scaling"] =
        std::isfinite(*request.testTimeScaling) ? Json(*request.testTimeScaling) : Json(nullptr);
  if (request.removeBackground) body["background"] = "transparent";
  // Applies to edit as well, though the edit body never carries the ratio: an unsupported one is
  // refused, a supported one is left unsent.
  ZORVIK_TRY(check_aspect_ratio(request.aspectRatio));

  const std::string prompt = trimmed(request.prompt);
  if (request.operation == "create") {
    if (prompt.empty()) return fail(bad_args("create needs a --prompt"));
    body["prompt"] = prompt;
    if (request.aspectRatio) body["aspect_ratio"] = *request.aspectRatio;
  } else if (request.operation == "edit") {
    if (prompt.empty()) return fail(bad_args("edit needs a --prompt (the edit instruction)"));
    if (!request.imagePath) return fail(bad_args("edit needs --image PATH (the image to edit)"));
    body["edit_instruction"] = prompt;
    auto image = ZORVIK_TRY(read_image_input_base64(*request.imagePath));
    body["reference_image"] = std::move(image);
  } else if (request.operation == "remix") {
    if (prompt.empty()) return fail(bad_args("remix needs a --prompt"));
    // The count is checked before any file is read, which also bounds memory: four files of 25 MiB
    // are 100 MiB, about 133 MiB as base64.
    if (request.referencePaths.empty() || request.referencePaths.size() > 4)
      return fail(bad_args("remix needs 1-4 --ref PATH images"));
    Json images = Json::array();
    for (const auto& path : request.referencePaths) {
      auto image = ZORVIK_TRY(read_image_input_base64(path));
      images.push_back(std::move(image));
    }
    body["prompt"] = prompt;
    body["reference_images"] = std::move(images);
    if (request.aspectRatio) body["aspect_ratio"] = *request.aspectRatio;
  } else {
    return fail(
        bad_args(fmt::format("unknown operation {}; use create|edit|remix", unicode::debug_quoted(request.operation))));
  }
  return body;
}

Result<void> check_image_output_folder(const fs::path& path) {
  const auto parent = output_parent(path);
  if (!parent) return fail(bad_args("outputPath has no parent directory"));
  // The parent is described without following a link at its end, so a link to a folder is refused
  // even though files could be created through it.
  auto facts = platform::describe_path(*parent, false);
  if (!facts)
    return fail(
        bad_args(fmt::format("output directory {}: {}", parent->string(), platform::io_error_text(facts.error()))));
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(bad_args(fmt::format("output directory {} must be a real directory, not a link", parent->string())));
  return {};
}

Result<std::string> check_image_output_path(const fs::path& path, std::string_view bytes) {
  // The request may have run for up to two minutes since the first check, and the folder can have
  // been removed or replaced by a link meanwhile.
  ZORVIK_TRY(check_image_output_folder(path));
  // Written beside the name and given it only where nothing has it: a generated image never
  // replaces a file, and a crash never leaves part of one under the name.
  auto written =
      foundation::write(path, bytes, {.publish = foundation::Publish::create_new, .mode = foundation::FileMode::usual});
  if (!written) {
    // The error's code names the step that failed: a taken name gets its own error, and the others
    // differ only in "create" or "write" in the message.
    const std::string_view step = written.error().code;
    if (step == foundation::kExists)
      return fail(tool_error_with_message(
          "output_exists",
          fmt::format("{} was created while the image was generating; generated images never overwrite a file",
                      path.string())));
    const bool creating = step == foundation::kCreateFailed || step == foundation::kPublishFailed;
    return fail(tool_error_with_message("write_failed", fmt::format("cannot {} {}: {}", creating ? "create" : "write",
                                                                    path.string(), written.error().message)));
  }
  // The name the kernel gives the new file: the folder's links resolved.
  auto opened = platform::open_existing_nofollow(path, /*write=*/false);
  // From here on the image is on disk, so failing to open or name it does not fail the operation;
  // the path as given is answered instead.
  if (!opened) return path.string();
  auto named = platform::descriptor_path(*opened, 4096);
  if (!named || !named->starts_with('/')) return path.string();
  return unicode::to_valid_utf8(*named);
}

std::string temp_image_path() { return fmt::format("quillmere-image-{}.png", unix_now_secs()); }

Result<fs::path> default_image_output_path() {
  auto data = foundation::data_dir();
  if (!data)
    return fail(bad_args("no outPath was given and there is no data folder: HOME and USERPROFILE are unset or blank"));
  const fs::path folder = *data / "images";
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_with_message(
        "write_failed", fmt::format("cannot create {}: {}", folder.string(), platform::io_error_text(made.error()))));
  return folder / temp_image_path();
}

Result<std::string> decode_image_base64_result(std::string_view text) {
  auto decoded = base64::decode(text, base64::Form::standard);
  if (!decoded) return fail(tool_error_with_message("decode_failed", "bad base64 image: " + decoded.error().message));
  return std::string(decoded->begin(), decoded->end());
}

// `image` is assigned only once decoding has succeeded, so an earlier failure leaves it as the
// caller passed it.
Result<ImageResult> map_image_reply(std::string_view operation, std::string_view reply, std::string& image) {
  auto parsed = parse_json_strict(reply);
  if (!parsed)
    return fail(tool_error_with_message("bad_response", "proxy returned non-JSON: " + parsed.error().message));
  const Json& answer = *parsed;
  if (!answer.is_object()) return fail(tool_error_new("image_error", "image generation failed"));
  const auto ok = answer.find("ok");
  // Success takes a true boolean: a missing "ok", the number 1 or the text "true" is a failure.
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return fail(reply_failure(answer));

  const std::string_view data = text_member(answer, "image");
  if (data.empty()) return fail(tool_error_new("empty_image", "proxy returned no image data"));
  image = ZORVIK_TRY(decode_image_base64_result(data));

  ImageResult result;
  result.operation = std::string(operation);
  // These members are extras: one that is absent or of the wrong type is left unset, and does not
  // lose an image already paid for. A content violation likewise only marks the result.
  result.creditsUsed = signed_integer(answer, "credits_used");
  result.version = optional_text(answer, "version");
  const auto violation = answer.find("content_violation");
  result.contentViolation = violation != answer.end() && violation->is_boolean() && violation->get<bool>();
  result.requestId = optional_text(answer, "request_id");
  return result;
}

Result<ImageResult> generate_image(ImageRequest request, std::stop_token stop) {
  const std::string operation = request.operation;
  // An unconfigured proxy is known before any file is read.
  ZORVIK_TRY(model::model_proxy_url("/images"));
  auto body = ZORVIK_TRY(check_image_args(request));

  // The output is settled and its folder checked before the paid request; the file itself is
  // created only once the image is there, and never over an existing one.
  fs::path out_path;
  if (request.outPath) {
    out_path = *request.outPath;
  } else {
    out_path = ZORVIK_TRY(default_image_output_path());
  }
  // A folder the caller named is not created for them; only the default "images" folder is made
  // when missing.
  ZORVIK_TRY(check_image_output_folder(out_path));

  auto credential = foundation::read_bearer_credential_entry();
  if (!credential || !*credential)
    return fail(
        tool_error_new("not_signed_in", "no Quillmere credentials yet \xE2\x80\x94 finish the setup wizard first"));
  // check_image_args has refused any other operation by now, so the address ends in create, edit
  // or remix and never in text of the caller's choosing.
  auto endpoint = ZORVIK_TRY(model::model_proxy_url("/images/" + operation));

  const std::string text = json_text(body);
  // The bearer token is not in this list, since other processes can see a program's arguments; it
  // is handed over separately. "-sS" hides the progress meter but keeps the error text for
  // curl_error_detail. "--data-binary @-" sends the body from standard input unchanged. Without
  // "--fail", an HTTP error status still exits 0, and its JSON reaches map_image_reply.
  const std::vector<std::string> arguments{
      // Ignore ~/.curlrc: nothing outside this list may change how the request is made.
      "-q",
      "-sS",
      "-X",
      "POST",
      "-H",
      std::string(model::kCurlBearerHeaderSource),
      "-H",
      "Content-Type: application/json",
      "--max-time",
      image_max_time(),
      "--data-binary",
      "@-",
      endpoint,
  };
  auto ran = ZORVIK_TRY(model::run_leased_curl_child({arguments, (*credential)->secret.view(), text}, stop));
  // Transport trouble lands here, such as exit 28 when --max-time runs out; what the proxy refuses
  // is read from its reply below.
  if (ran.exit.code != 0)
    return fail(model::model_error_network(
        fmt::format("curl exit {}: {}", curl_exit_text(ran.exit), model::curl_error_detail(ran.err))));

  std::string image;
  auto result = ZORVIK_TRY(map_image_reply(operation, unicode::to_valid_utf8(ran.out), image));
  result.path = ZORVIK_TRY(check_image_output_path(out_path, image));
  return result;
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_image_max_time(std::optional<std::string> seconds) {
  if (seconds)
    seam_max_time().put(std::move(*seconds));
  else
    seam_max_time().clear();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::images
