/*
 * Answers one image command from the page: the "req" argument is read into a request, its context
 * grant is claimed, the image is generated and the result written as an ordered record. A request
 * that cannot be read fails through ZORVIK_TRY, before the grant is touched; a refused grant or a
 * failed generation goes through `rejected` instead.
 */
#include "core/images/commands.h"

#include "core/images/image_grant.h"

namespace zorvik::images {

namespace {

// The page's rejection for a failed operation: {kind, message}.
foundation::CommandOutcome rejected(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

}  // namespace

Result<ImageRequest> read_image_request(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "struct ImageRequest"));
  ImageRequest request;
  request.operation = ZORVIK_TRY(json_field::string(value, "operation"));
  if (value.contains("prompt")) {
    request.prompt = ZORVIK_TRY(json_field::string(value, "prompt"));
  }
  // Pairs each key with the member it fills. The braced list deduces a single element type, so
  // every field in it must have the same type; one of another type needs its own read, as below.
  for (auto [key, field] : {std::pair{"aspectRatio", &request.aspectRatio}, std::pair{"imagePath", &request.imagePath},
                            std::pair{"outPath", &request.outPath}, std::pair{"version", &request.version},
                            std::pair{"contextHash", &request.contextHash}}) {
    auto text = ZORVIK_TRY(json_field::optional_string(value, key));
    *field = std::move(text);
  }
  if (value.contains("referencePaths")) {
    request.referencePaths = ZORVIK_TRY(json_field::string_list(value, "referencePaths"));
  }
  // Read only when the key is present, so the record's default stands otherwise.
  if (value.contains("removeBackground")) {
    request.removeBackground = ZORVIK_TRY(json_field::boolean(value, "removeBackground"));
  }
  auto scaling = ZORVIK_TRY(json_field::optional_number(value, "testTimeScaling", json_field::kWithoutFound));
  request.testTimeScaling = scaling;
  return request;
}

OrderedJson write_image_result(const ImageResult& result) {
  OrderedJson record = OrderedJson::object();
  record["ok"] = result.ok;
  record["operation"] = result.operation;
  record["path"] = result.path;
  // Absent values are written as null, so the page finds the same keys in every record.
  record["creditsUsed"] = json_or_null(result.creditsUsed);
  record["version"] = json_or_null(result.version);
  record["contentViolation"] = result.contentViolation;
  record["requestId"] = json_or_null(result.requestId);
  return record;
}

foundation::CommandOutcome image_generate_cmd_body(const foundation::CommandRequest& call) {
  auto request = ZORVIK_TRY(foundation::arg_record<ImageRequest>(call, "req", read_image_request));
  // The grant is claimed before anything of the request is examined: a request that fails
  // afterwards has still used it.
  if (auto authorized = authorize_image_context(request); !authorized) return rejected(authorized.error());
  // The request is moved away here, so this has to stay after the authorization, which reads its
  // hash and operation.
  auto generated = generate_image(std::move(request));
  if (!generated) return rejected(generated.error());
  return write_image_result(*generated);
}

}  // namespace zorvik::images
