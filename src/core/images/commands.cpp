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
  if (auto object = json_field::is_object(value, "struct ImageRequest"); !object) return fail(object.error());
  ImageRequest request;
  auto operation = json_field::string(value, "operation");
  if (!operation) return fail(operation.error());
  request.operation = std::move(*operation);
  if (value.contains("prompt")) {
    auto prompt = json_field::string(value, "prompt");
    if (!prompt) return fail(prompt.error());
    request.prompt = std::move(*prompt);
  }
  for (auto [key, field] : {std::pair{"aspectRatio", &request.aspectRatio}, std::pair{"imagePath", &request.imagePath},
                            std::pair{"outPath", &request.outPath}, std::pair{"version", &request.version},
                            std::pair{"contextHash", &request.contextHash}}) {
    auto text = json_field::optional_string(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  if (value.contains("referencePaths")) {
    auto paths = json_field::string_list(value, "referencePaths");
    if (!paths) return fail(paths.error());
    request.referencePaths = std::move(*paths);
  }
  if (value.contains("removeBackground")) {
    auto flag = json_field::boolean(value, "removeBackground");
    if (!flag) return fail(flag.error());
    request.removeBackground = *flag;
  }
  auto scaling = json_field::optional_number(value, "testTimeScaling", json_field::kWithoutFound);
  if (!scaling) return fail(scaling.error());
  request.testTimeScaling = *scaling;
  return request;
}

OrderedJson write_image_result(const ImageResult& result) {
  OrderedJson record = OrderedJson::object();
  record["ok"] = result.ok;
  record["operation"] = result.operation;
  record["path"] = result.path;
  record["creditsUsed"] = json_or_null(result.creditsUsed);
  record["version"] = json_or_null(result.version);
  record["contentViolation"] = result.contentViolation;
  record["requestId"] = json_or_null(result.requestId);
  return record;
}

foundation::CommandOutcome image_generate_cmd_body(const foundation::CommandRequest& call) {
  auto request = foundation::arg_record<ImageRequest>(call, "req", read_image_request);
  if (!request) return std::unexpected(std::move(request.error()));
  // The grant is claimed before anything of the request is examined: a request that fails
  // afterwards has still used it.
  if (auto authorized = authorize_image_context(*request); !authorized) return rejected(authorized.error());
  auto generated = generate_image(std::move(*request));
  if (!generated) return rejected(generated.error());
  return write_image_result(*generated);
}

}  // namespace zorvik::images
