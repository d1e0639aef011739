// The pages' image commands: icons made from RGBA pixels or decoded from PNG bytes or a PNG
// file, within the bounds of an icon.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "desktop/image_resource.h"
#include "desktop/resource_commands.h"
#include "platform/whole_files.h"

namespace zorvik::desktop {

namespace {

// A sequence of byte values, refused as a whole when longer than `max` before any is read.
std::expected<std::vector<std::uint8_t>, OrderedJson> image_arg_bytes(const CommandRequest& call, std::string_view key,
                                                                      std::size_t max) {
  // The size is compared before the reserve, so an overlong sequence costs no allocation here. The
  // first element that is not a whole number from 0 to 255 fails the whole call, and the bytes
  // gathered so far are dropped.
  auto value = ZORVIK_TRY(arg_present(call, key));
  if (!value.is_array()) return std::unexpected(arg_wrong_type(call, key, value, "a sequence of bytes"));
  if (value.size() > max)
    return std::unexpected(foundation::invalid_arg_rejection(
        call, key, fmt::format("{} bytes; at most {} are accepted", value.size(), max)));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& byte : value) {
    auto number = json_whole_number(byte, 255);
    if (!number) return std::unexpected(arg_wrong_type(call, key, byte, "a byte (0 to 255)"));
    bytes.push_back(static_cast<std::uint8_t>(*number));
  }
  return bytes;
}

// Width and height are copied into the answer before the image is moved into its resource. The
// resource is filed under the calling window's label, and the page uses the returned rid in later
// calls.
OrderedJson image_answer(const CommandRequest& call, platform::RgbaImage image) {
  OrderedJson answer = OrderedJson::object();
  answer["width"] = image.width;
  answer["height"] = image.height;
  answer["rid"] = add_window_resource(call.window_label, std::make_shared<ImageResource>(std::move(image)));
  return answer;
}

CommandOutcome image_new(const CommandRequest& call) {
  auto width = ZORVIK_TRY(arg_u32(call, "width"));
  auto height = ZORVIK_TRY(arg_u32(call, "height"));
  // Both sides are bounded before they are multiplied, so the byte count below cannot overflow:
  // the largest is 1024 * 1024 * 4 = 4194304.
  for (auto [key, side] : {std::pair{"width", width}, std::pair{"height", height}})
    if (side == 0 || side > kIconMaxSide)
      return std::unexpected(foundation::invalid_arg_rejection(
          call, key, fmt::format("{} pixels; an icon has 1 to {} pixels a side", side, kIconMaxSide)));
  const std::size_t expected = static_cast<std::size_t>(width) * height * 4;
  // The exact size also serves as the upper limit. For 2x3 pixels 24 bytes are expected: 25 are
  // refused inside image_arg_bytes, 23 by the comparison that follows.
  auto rgba = ZORVIK_TRY(image_arg_bytes(call, "rgba", expected));
  if (rgba.size() != expected)
    return std::unexpected(foundation::invalid_arg_rejection(
        call, "rgba", fmt::format("{} bytes for {}x{} pixels; expected {}", rgba.size(), width, height, expected)));
  return image_answer(call, platform::RgbaImage{width, height, std::move(rgba)});
}

// Shared by the two PNG sources. `key` names the argument blamed when decoding fails, so a bad
// file is reported against "path" and bad bytes against "bytes".
CommandOutcome image_from_png(const CommandRequest& call, std::string_view key, std::string_view bytes) {
  auto image = platform::decode_png_rgba(bytes, {kIconMaxFileBytes, kIconMaxSide});
  if (!image) return std::unexpected(foundation::invalid_arg_rejection(call, key, image.error()));
  return image_answer(call, std::move(*image));
}

CommandOutcome image_from_bytes(const CommandRequest& call) {
  auto bytes = ZORVIK_TRY(image_arg_bytes(call, "bytes", kIconMaxFileBytes));
  // The view borrows the vector's memory, which lives until the decoding call has returned.
  return image_from_png(call, "bytes", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A relative path is refused because it would depend on the process's working directory. The file
// size limit is handed to the read itself, and a failed read becomes a rejection of the "path"
// argument with a readable reason.
CommandOutcome image_from_path(const CommandRequest& call) {
  auto path = ZORVIK_TRY(foundation::arg_string(call, "path"));
  if (!std::filesystem::path(path).is_absolute())
    return std::unexpected(foundation::invalid_arg_rejection(call, "path", "the path must be absolute"));
  auto bytes = platform::read_regular_file_within(path, kIconMaxFileBytes);
  if (!bytes) {
    const std::error_code error = bytes.error();
    const std::string reason = error == std::errc::invalid_argument ? "not a regular file"
                               : error == std::errc::file_too_large
                                   ? fmt::format("the file is larger than {} bytes", kIconMaxFileBytes)
                                   : error.message();
    return std::unexpected(foundation::invalid_arg_rejection(call, "path", reason));
  }
  return image_from_png(call, "path", *bytes);
}

// Answers with one flat array holding a JSON number per byte, so a 2x3 image made by image_new
// gives back 24 numbers.
CommandOutcome image_rgba(const CommandRequest& call) {
  auto image = ZORVIK_TRY(arg_resource<ImageResource>(call, "rid", "an image"));
  OrderedJson bytes = OrderedJson::array();
  for (std::uint8_t byte : image->image().rgba) bytes.push_back(byte);
  return bytes;
}

CommandOutcome image_size(const CommandRequest& call) {
  auto image = ZORVIK_TRY(arg_resource<ImageResource>(call, "rid", "an image"));
  OrderedJson size = OrderedJson::object();
  size["width"] = image->image().width;
  size["height"] = image->image().height;
  return size;
}

// The table has static storage, so the span that image_command_rows returns stays valid for the
// life of the program.
constexpr ResourceCommandRow kImageCommandRows[] = {
    {"plugin:image|new", image_new},
    {"plugin:image|from_bytes", image_from_bytes},
    {"plugin:image|from_path", image_from_path},
    {"plugin:image|rgba", image_rgba},
    {"plugin:image|size", image_size},
};

}  // namespace

std::span<const ResourceCommandRow> image_command_rows() { return kImageCommandRows; }

}  // namespace zorvik::desktop
