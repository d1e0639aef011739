#include "core/model/byo_key.h"

namespace zorvik::byo_key {

Result<SaveByoKeyArgs> read_save_byo_key_args(const Json& args) {
  if (auto ok = json_field::is_object(args, "SaveByoKeyArgs"); !ok) return std::unexpected(ok.error());
  auto provider = json_field::string(args, "provider");
  if (!provider) return std::unexpected(provider.error());
  auto key = json_field::string(args, "key");
  if (!key) return std::unexpected(key.error());
  return SaveByoKeyArgs{std::move(*provider), std::move(*key)};
}

}  // namespace zorvik::byo_key
