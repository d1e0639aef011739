// The model-call error record and the image input of a model request, with the "parse" error
// constructors. Used by the model clients, image intent, the job planner and channel classifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::model {

struct ModelError {
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const ModelError&) const = default;
};

// An image attached to a model request.
struct ModelInputImage {
  std::string data_base64;  // standard alphabet, padded
  std::string sha256;       // lowercase hex of the bytes
  std::string media_type;   // "image/png"
  std::uint64_t byte_len = 0;
  bool operator==(const ModelInputImage&) const = default;
};

// Code "parse", not retryable.
inline ModelError model_error_parse(std::string message) {
  return ModelError{.code = "parse", .message = std::move(message), .retryable = false};
}
inline ModelError model_error_parse_text(std::string_view message) {
  return model_error_parse(std::string(message));
}

}  // namespace zorvik::model
