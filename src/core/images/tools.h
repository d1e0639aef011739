// The three image tools as specs: image.create, image.edit and image.remix, each handing its
// validated arguments whole to the image request of its operation. The program's table joins
// these rows.
#pragma once

#include <span>

#include "base/json.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::images {

// The arguments as the model sent them: the image request reads and checks them itself.
struct ImageArgs {
  Json arguments;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::images
