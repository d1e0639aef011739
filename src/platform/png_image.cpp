/*
 * Turns pixel arrays into PNG bytes and PNG bytes into RGBA pixels, through a table of libpng
 * functions filled once. Encoding uses libpng's simplified interface, first to learn the size and
 * then to write. Decoding checks the size, signature and header fields, then runs libpng's row
 * reader with a state object shared by the read and error callbacks. An error there leaves by a
 * long jump, so the outer function owns the state and frees the pixels whether or not the decode
 * worked.
 */
#include "platform/png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/on_demand_library.h"

namespace zorvik::platform {

namespace {

struct Libpng {
#define ZORVIK_PNG_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBPNG_SONAME, #name))
  ZORVIK_PNG_FUNCTION(png_image_write_to_memory);
  ZORVIK_PNG_FUNCTION(png_image_free);
  ZORVIK_PNG_FUNCTION(png_create_read_struct);
  ZORVIK_PNG_FUNCTION(png_create_info_struct);
  ZORVIK_PNG_FUNCTION(png_destroy_read_struct);
  ZORVIK_PNG_FUNCTION(png_set_read_fn);
  ZORVIK_PNG_FUNCTION(png_get_io_ptr);
  ZORVIK_PNG_FUNCTION(png_get_error_ptr);
  ZORVIK_PNG_FUNCTION(png_error);
  ZORVIK_PNG_FUNCTION(png_set_user_limits);
  ZORVIK_PNG_FUNCTION(png_set_chunk_malloc_max);
  ZORVIK_PNG_FUNCTION(png_set_chunk_cache_max);
  ZORVIK_PNG_FUNCTION(png_read_info);
  ZORVIK_PNG_FUNCTION(png_get_IHDR);
  ZORVIK_PNG_FUNCTION(png_set_expand);
  ZORVIK_PNG_FUNCTION(png_set_strip_16);
  ZORVIK_PNG_FUNCTION(png_set_gray_to_rgb);
  ZORVIK_PNG_FUNCTION(png_set_add_alpha);
  ZORVIK_PNG_FUNCTION(png_set_interlace_handling);
  ZORVIK_PNG_FUNCTION(png_read_update_info);
  ZORVIK_PNG_FUNCTION(png_get_rowbytes);
  ZORVIK_PNG_FUNCTION(png_read_rows);
#undef ZORVIK_PNG_FUNCTION
};

const Libpng& libpng() {
  static const Libpng table;
  return table;
}

// The decoder's state lives in plain memory: libpng reports an error by jumping back into
// `png_decode_into`, past nothing that would need a destructor.
struct PngDecodeState {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  std::jmp_buf jump;
  char message[200] = {};
  unsigned char* pixels = nullptr;  // malloc'd, freed by the caller
  unsigned width = 0;
  unsigned height = 0;
};

// libpng requires that its error handler does not return. The message is copied into the state,
// cut to 199 characters, before the jump, because the reader that reported it is destroyed where
// the jump lands.
[[noreturn]] void png_decode_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngDecodeState*>(libpng().png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "unknown error");
  std::longjmp(state->jump, 1);
}

void png_decode_warning(png_structp, png_const_charp) {}

void png_decode_read(png_structp png, png_bytep out, std::size_t length) {
  auto* state = static_cast<PngDecodeState*>(libpng().png_get_io_ptr(png));
  // The offset never passes the size, so the subtraction cannot wrap, while offset plus length
  // could. With 100 bytes, offset 90 and a request for 12, the 10 left are too few, and png_error
  // does not return to the copy.
  if (state->size - state->offset < length) libpng().png_error(png, "the PNG data ends early");
  std::memcpy(out, state->data + state->offset, length);
  state->offset += length;
}

// True when decoded; the state's message says why not. Only plain values live in this frame.
bool png_decode_into(PngDecodeState& state, unsigned max_side, std::size_t max_chunk) {
  const Libpng& lib = libpng();
  png_structp png = lib.png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_decode_error, png_decode_warning);
  if (!png) {
    std::snprintf(state.message, sizeof state.message, "the PNG reader could not be created");
    return false;
  }
  png_infop info = lib.png_create_info_struct(png);
  if (!info) {
    lib.png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(state.message, sizeof state.message, "the PNG reader could not be created");
    return false;
  }
  // From here on a libpng error lands in this branch, so calls that may raise one belong after it.
  // png and info are set before it and not changed until they are destroyed, so their values still
  // hold after the jump.
  if (setjmp(state.jump) != 0) {
    lib.png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  lib.png_set_read_fn(png, &state, png_decode_read);
  // The bounds hold inside the library too: no side above the limit, and no ancillary chunk
  // (text, profiles) larger than the file may be, nor more of them than an icon needs.
  lib.png_set_user_limits(png, max_side, max_side);
  lib.png_set_chunk_malloc_max(png, max_chunk);
  lib.png_set_chunk_cache_max(png, 64);
  lib.png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  lib.png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  // These requests must come before png_read_update_info, which works them into the row layout.
  // Palette, low-depth grey and transparency data expand to full samples, 16-bit samples drop to
  // 8, grey becomes RGB, and an image without alpha gets 0xff, opaque, after each pixel.
  lib.png_set_expand(png);
  lib.png_set_strip_16(png);
  lib.png_set_gray_to_rgb(png);
  lib.png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  const int passes = lib.png_set_interlace_handling(png);
  lib.png_read_update_info(png, info);
  const std::size_t row_bytes = lib.png_get_rowbytes(png, info);
  // The pixel buffer and the caller's copy both count on four bytes a pixel: a width of 16 must
  // give rows of 64 bytes.
  if (row_bytes != static_cast<std::size_t>(width) * 4)
    lib.png_error(png, "the PNG does not decode to four bytes a pixel");
  // Kept in the state rather than in a local, so that the caller can still free it when a later
  // row fails and jumps out.
  state.pixels = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(height), row_bytes));
  if (!state.pixels) lib.png_error(png, "out of memory for the pixels");
  // An interlaced image takes 7 passes, any other takes 1. Each pass goes over all the rows and
  // fills in more of the same buffer, so a row must keep what earlier passes wrote.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      png_bytep row = state.pixels + static_cast<std::size_t>(y) * row_bytes;
      lib.png_read_rows(png, &row, nullptr, 1);
    }
  state.width = width;
  state.height = height;
  lib.png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Needs four readable bytes; 00 00 04 00 gives 1024.
std::uint32_t png_big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::expected<std::string, std::string> png_encode_pixels(unsigned width, unsigned height, const std::uint8_t* pixels,
                                                          std::size_t pixel_bytes, unsigned channels) {
  // A 10 by 10 RGB image must carry exactly 300 bytes, since libpng reads that many without being
  // told the array's length.
  if (width == 0 || height == 0 || pixel_bytes != static_cast<std::size_t>(width) * height * channels)
    return std::unexpected("the image has no pixels, or not as many as its size says");
  png_image description{};
  description.version = PNG_IMAGE_VERSION;
  description.width = width;
  description.height = height;
  description.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Speed before the last bytes of compression: a screen is written while the user waits.
  description.flags = PNG_IMAGE_FLAG_FAST;
  const Libpng& png = libpng();
  png_alloc_size_t size = 0;
  // Without a buffer this call only reports the bytes needed, in size. The row stride of 0 means
  // rows packed without padding.
  if (png.png_image_write_to_memory(&description, nullptr, &size, 0, pixels, 0, nullptr) == 0) {
    std::string reason = description.message;
    png.png_image_free(&description);
    return std::unexpected("PNG encoding failed: " + reason);
  }
  std::string bytes(size, '\0');
  if (png.png_image_write_to_memory(&description, bytes.data(), &size, 0, pixels, 0, nullptr) == 0) {
    std::string reason = description.message;
    png.png_image_free(&description);
    return std::unexpected("PNG encoding failed: " + reason);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> encode_png(const RgbImage& image) {
  return png_encode_pixels(image.width, image.height, image.rgb.data(), image.rgb.size(), 3);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
  return png_encode_pixels(image.width, image.height, image.rgba.data(), image.rgba.size(), 4);
}

std::expected<RgbaImage, std::string> decode_png_rgba(std::string_view bytes, PngLimits limits) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() > limits.max_bytes)
    return std::unexpected(
        fmt::format("the image is {} bytes; at most {} are accepted", bytes.size(), limits.max_bytes));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 8 || std::memcmp(data, kSignature, 8) != 0) return std::unexpected("the data is not a PNG image");
  // The header's size is read here, so that the refusal names it; libpng's own limits agree.
  if (bytes.size() < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
    return std::unexpected("the PNG image ends before its header");
  // After the 8 signature bytes come the chunk's 4-byte length and 4-byte type, so the width
  // starts at 16 and the height at 20; the 24 bytes checked above cover both.
  const std::uint32_t width = png_big_endian(data + 16), height = png_big_endian(data + 20);
  if (width > limits.max_side || height > limits.max_side)
    return std::unexpected(fmt::format("the image is {}x{} pixels; at most {} pixels a side are accepted", width,
                                       height, limits.max_side));
  PngDecodeState state;
  state.data = data;
  state.size = bytes.size();
  const bool decoded = png_decode_into(state, limits.max_side, limits.max_bytes);
  if (!decoded) {
    std::free(state.pixels);
    return std::unexpected(std::string("the PNG image does not decode: ") + state.message);
  }
  RgbaImage image;
  image.width = state.width;
  image.height = state.height;
  image.rgba.assign(state.pixels, state.pixels + static_cast<std::size_t>(state.width) * state.height * 4);
  std::free(state.pixels);
  return image;
}

}  // namespace zorvik::platform
