// `--cli-archivon-status` and `--cli-vault-list [--tag T]`: the document index's counts and the
// vault's item summaries, read without the desktop application. Neither reads a secret: the vault
// list shows only whether a password, a one-time-code secret and notes are stored.
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/archivon/commands.h"
#include "core/vault/vault_store.h"

namespace zorvik::cli {

int cli_archivon_status() {
  auto status = archivon::cli_archivon_status_body();
  if (!status) return print_failure("status", status.error());
  return print_json(*status);
}

int cli_vault_list(const std::optional<std::string>& tag) {
  auto entries = vault::list_vault_entries(tag);
  if (!entries) return print_failure("vault list", entries.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *entries) list.push_back(vault::summary_to_json(entry));
  return print_json(list);
}

}  // namespace zorvik::cli
