#include "core/vault/commands.h"

#include "core/foundation/paths.h"
#include "core/vault/vault_store.h"
#include "platform/owner_only_files.h"

namespace zorvik::vault {

foundation::CommandOutcome vault_list_body(const foundation::CommandRequest& call) {
  auto tag = ZORVIK_TRY(foundation::arg_optional_string(call, "tagFilter"));
  auto entries = list_vault_entries(tag);
  if (!entries) return std::unexpected(foundation::command_error_rejection(entries.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& summary : *entries) out.push_back(summary_to_json(summary));
  return out;
}

// The elevated start-up task has no Linux form; what it stood for is a program running with
// the administrator's rights, which here is the effective user root.
foundation::CommandOutcome windows_elevated_status_body(const foundation::CommandRequest&) {
  OrderedJson out = OrderedJson::object();
  out["supported"] = true;
  out["enabled"] = platform::effective_user() == 0;
  return out;
}

// There is no antivirus exclusion list on Linux to read: the command says so instead of guessing.
foundation::CommandOutcome defender_exclusion_status_body(const foundation::CommandRequest&) {
  if (!foundation::data_dir()) {
    return std::unexpected(foundation::command_error_rejection(
        tool_error_new("no_userprofile", "neither HOME nor USERPROFILE is set; cannot resolve the state directory")));
  }
  return std::unexpected(foundation::command_error_rejection(tool_error_new(
      "platform_unsupported", "antivirus exclusions have no meaning on Linux; there is no exclusion list to read")));
}

}  // namespace zorvik::vault
