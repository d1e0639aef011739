#include "core/model/oauth_metadata.h"

namespace zorvik::model {

namespace {

OrderedJson optional_list(const std::optional<std::vector<std::string>>& list) {
  return list ? OrderedJson(*list) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson oauth_server_metadata_json(const OAuthServerMetadata& m) {
  OrderedJson out = OrderedJson::object();
  out["issuer"] = m.issuer;
  out["authorization_endpoint"] = m.authorization_endpoint;
  out["token_endpoint"] = m.token_endpoint;
  out["registration_endpoint"] = m.registration_endpoint ? OrderedJson(*m.registration_endpoint) : OrderedJson(nullptr);
  out["scopes_supported"] = optional_list(m.scopes_supported);
  out["response_types_supported"] = optional_list(m.response_types_supported);
  out["grant_types_supported"] = optional_list(m.grant_types_supported);
  out["code_challenge_methods_supported"] = optional_list(m.code_challenge_methods_supported);
  return out;
}

std::string serialize_oauth_server_metadata(const OAuthServerMetadata& metadata) {
  return json_text(oauth_server_metadata_json(metadata));
}

}  // namespace zorvik::model
