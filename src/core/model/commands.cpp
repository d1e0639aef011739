#include "core/model/commands.h"

#include "core/model/provider_catalog.h"

namespace zorvik::model {

namespace {

namespace catalog = provider_catalog;

CommandOutcome provider_catalog_list_body(const CommandRequest&) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : catalog::provider_catalog_entries())
    entries.push_back(catalog::provider_catalog_entry_json(entry));
  return entries;
}

CommandOutcome provider_catalog_lookup_body(const CommandRequest& call) {
  auto key = arg_string(call, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto entry = catalog::provider_catalog_find(*key);
  if (!entry) return OrderedJson(nullptr);
  return catalog::provider_catalog_entry_json(*entry);
}

CommandOutcome provider_catalog_match_body(const CommandRequest& call) {
  auto text = arg_string(call, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  OrderedJson answer = OrderedJson::object();
  answer["suggestedKeys"] = catalog::provider_catalog_match(*text);
  return answer;
}

const CommandRow kRows[] = {
    {"provider_catalog_list", provider_catalog_list_body},
    {"provider_catalog_lookup", provider_catalog_lookup_body},
    {"provider_catalog_match", provider_catalog_match_body},
};

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace zorvik::model
