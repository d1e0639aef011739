// One image operation (create, edit or remix) through the model proxy's images endpoint: the
// request body with its input images, the account token handed to a `/usr/bin/curl` child on a
// descriptor of its own, the proxy's reply mapped to a result or an error, and the PNG written to
// a new file that never replaces one. Used by the image tools and the image command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::images {

struct ImageRequest {
  std::string operation;  // "create", "edit" or "remix"; the body rules refuse any other
  std::string prompt;     // may be empty here; the body rules refuse a blank one
  std::optional<std::string> aspectRatio;
  std::optional<std::string> imagePath;     // edit only
  std::vector<std::string> referencePaths;  // remix only, in order
  std::optional<std::string> outPath;       // none: a new name in the data folder's "images"
  bool removeBackground = false;
  std::optional<std::string> version;
  std::optional<double> testTimeScaling;
  std::optional<std::string> contextHash;  // read only by the command's grant claim
};

struct ImageResult {
  bool ok = true;
  std::string operation;
  std::string path;  // the written file as the kernel names the open file
  std::optional<std::int64_t> creditsUsed;
  std::optional<std::string> version;
  bool contentViolation = false;
  std::optional<std::string> requestId;
};

// The largest input image read; a larger one is refused by its size before any byte is read.
inline constexpr std::uint64_t kMaxInputImageBytes = 25ull * 1024 * 1024;

// The whole operation. Nothing is sent before the body, the input images, the output folder and
// the credential have all passed; a requested `stop` ends the curl child's process group.
Result<ImageResult> generate_image(ImageRequest request, std::stop_token stop = {});

// The request body (members in byte order), reading the input images; its errors are the
// operation's "unsupported_aspect_ratio", "bad_args", "input_read_failed" and "input_empty".
Result<Json> check_image_args(const ImageRequest& request);

// The standard base64 text of the whole file; "input_read_failed" ("cannot read <path>: ...")
// also for a file above kMaxInputImageBytes, "input_empty" for an empty one.
Result<std::string> read_image_input_base64(std::string_view path);

// The output folder's checks: a parent folder that exists and is a real folder, not a link.
Result<void> check_image_output_folder(const std::filesystem::path& path);
// Those checks again, then the bytes published there as a new file (the state-file helper's
// create-new write, in the user's usual mode). Gives the new file's real path, or the path itself
// when the kernel does not name it.
Result<std::string> check_image_output_path(const std::filesystem::path& path, std::string_view bytes);

// "quillmere-image-" and the current Unix second and ".png", with no folder.
std::string temp_image_path();
// The default output: temp_image_path() in the data folder's "images" folder, which is created
// (mode 0700) when missing.
Result<std::filesystem::path> default_image_output_path();

// The image bytes of a standard base64 text, or "decode_failed" ("bad base64 image: ...").
Result<std::string> decode_image_base64_result(std::string_view text);

// The proxy's reply (standard output of curl, already valid UTF-8) as the result, or the failure
// it reports. The result's path is left empty; the decoded image bytes go to `image`.
Result<ImageResult> map_image_reply(std::string_view operation, std::string_view reply, std::string& image);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: the value passed to curl's --max-time in place of 120 (none: 120 again).
void set_image_max_time(std::optional<std::string> seconds);
}  // namespace test_seams
#endif

}  // namespace zorvik::images
