#include "platform/secret_service.h"

#include <libsecret/secret.h>
#include <string.h>

#include <memory>
#include <utility>

namespace zorvik::platform {

namespace {

const SecretSchema kSchema = {
    "ai.zorvik.studio.Credential",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

std::string text_of(GError* raw) {
  ErrorPtr error(raw);
  return error && error->message ? std::string(error->message) : std::string("unknown failure");
}

std::unexpected<Error> service_error(std::string text) {
  return fail(tool_error_with_message("secret_service", std::move(text)));
}

Result<ServicePtr> service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (s == nullptr) return service_error("no Secret Service answered on the session bus: " + text_of(error));
  return ServicePtr(s);
}

TablePtr attributes(std::string_view target, std::optional<std::string_view> user) {
  TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("target"), g_strndup(target.data(), target.size()));
  if (user) g_hash_table_insert(table.get(), g_strdup("user"), g_strndup(user->data(), user->size()));
  return table;
}

Result<ItemList> search(SecretService* s, std::string_view target, bool load_secrets) {
  GError* error = nullptr;
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  const TablePtr query = attributes(target, std::nullopt);
  ItemList found;
  found.items = secret_service_search_sync(s, &kSchema, query.get(), static_cast<SecretSearchFlags>(flags),
                                           nullptr, &error);
  if (error != nullptr) return service_error(text_of(error));
  return found;
}

std::optional<std::string> user_attribute(::SecretItem* item) {
  TablePtr attrs(secret_item_get_attributes(item));
  if (!attrs) return std::nullopt;
  auto* value = static_cast<const char*>(g_hash_table_lookup(attrs.get(), "user"));
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

StoredCredential::~StoredCredential() { explicit_bzero(secret.data(), secret.capacity()); }

Result<std::optional<StoredCredential>> secret_service_read(std::string_view target) {
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto found = search(s->get(), target, true);
  if (!found) return std::unexpected(found.error());
  // Normally one item; after an interrupted replace the newest one counts.
  ::SecretItem* newest = nullptr;
  for (GList* l = found->items; l != nullptr; l = l->next) {
    auto* item = static_cast<::SecretItem*>(l->data);
    if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
  }
  if (newest == nullptr) return std::optional<StoredCredential>();
  ValuePtr value(secret_item_get_secret(newest));
  if (!value) return service_error("the keyring holding the credential is locked");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  StoredCredential out;
  out.user_name = user_attribute(newest);
  out.secret.reserve(length);
  out.secret.assign(bytes, length);
  return std::optional<StoredCredential>(std::move(out));
}

Result<void> secret_service_write(std::string_view target, std::string_view user_name, std::string_view secret) {
  auto s = service();
  if (!s) return std::unexpected(s.error());
  const TablePtr attrs = attributes(target, user_name);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label(target);
  GError* error = nullptr;
  if (!secret_service_store_sync(s->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 value.get(), nullptr, &error)) {
    return service_error(text_of(error));
  }
  // The store replaced an item with the same user name; items under another name go now.
  auto found = search(s->get(), target, false);
  if (!found) return std::unexpected(found.error());
  for (GList* l = found->items; l != nullptr; l = l->next) {
    auto* item = static_cast<::SecretItem*>(l->data);
    if (user_attribute(item) == std::optional<std::string>(user_name)) continue;
    if (!secret_item_delete_sync(item, nullptr, &error)) return service_error(text_of(error));
  }
  return {};
}

Result<void> secret_service_delete(std::string_view target) {
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto found = search(s->get(), target, false);
  if (!found) return std::unexpected(found.error());
  GError* error = nullptr;
  for (GList* l = found->items; l != nullptr; l = l->next) {
    if (!secret_item_delete_sync(static_cast<::SecretItem*>(l->data), nullptr, &error)) {
      return service_error(text_of(error));
    }
  }
  return {};
}

}  // namespace zorvik::platform
