// Bring-your-own model keys: the argument record of the command that saves one.
// Used by the `byo_key_save` command body.
#pragma once

#include <string>

#include "base/json.h"

namespace zorvik::byo_key {

struct SaveByoKeyArgs {
  std::string provider;
  std::string key;
};

// Reads the record under the command's "args" key: both members required, other keys
// ignored. The "parse" error names the key that was missing or wrong.
Result<SaveByoKeyArgs> read_save_byo_key_args(const Json& args);

}  // namespace zorvik::byo_key
