/*
 * Keeps one credential per target in the desktop keyring through libsecret's blocking calls.
 * Reading, writing and deleting each open the service first, then find items by the `target`
 * attribute, whatever their user name. A read tries a short D-Bus route and falls back to the
 * search that can unlock when a matching item is locked. A write stores the new item before it
 * deletes those under other user names, so an interruption can leave two items but not none, and a
 * read takes the one modified last. Owning wrappers release what the libraries return, and
 * failures come back as Error values.
 */
#include "platform/secret_service.h"

// The D-Bus path calls (one method call each) are marked unstable by libsecret.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/on_demand_library.h"

namespace zorvik::platform {

namespace {

// libsecret and the GLib calls around it, looked up when a credential is first needed: a run
// that never reads or writes one never maps libsecret, GLib and GIO. The calls go through this
// table under its own names, never through definitions of the libraries' names, so a process
// that has GLib loaded already (the desktop application) keeps calling GLib directly.
struct Libsecret {
// `decltype` only takes the type from the header and creates no link-time reference to the
// function. The leading `::` is needed because the member has the same name as the function.
#define ZORVIK_LIBSECRET_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBSECRET_SONAME, #name))
  ZORVIK_LIBSECRET_FUNCTION(secret_service_get_sync);
  ZORVIK_LIBSECRET_FUNCTION(secret_service_search_sync);
  ZORVIK_LIBSECRET_FUNCTION(secret_service_search_for_dbus_paths_sync);
  ZORVIK_LIBSECRET_FUNCTION(secret_service_get_secret_for_dbus_path_sync);
  ZORVIK_LIBSECRET_FUNCTION(secret_service_store_sync);
  ZORVIK_LIBSECRET_FUNCTION(secret_item_get_attributes);
  ZORVIK_LIBSECRET_FUNCTION(secret_item_get_modified);
  ZORVIK_LIBSECRET_FUNCTION(secret_item_get_secret);
  ZORVIK_LIBSECRET_FUNCTION(secret_item_delete_sync);
  ZORVIK_LIBSECRET_FUNCTION(secret_value_new);
  ZORVIK_LIBSECRET_FUNCTION(secret_value_get);
  ZORVIK_LIBSECRET_FUNCTION(secret_value_unref);
  ZORVIK_LIBSECRET_FUNCTION(g_error_free);
  ZORVIK_LIBSECRET_FUNCTION(g_object_unref);
  ZORVIK_LIBSECRET_FUNCTION(g_free);
  ZORVIK_LIBSECRET_FUNCTION(g_strdup);
  ZORVIK_LIBSECRET_FUNCTION(g_strndup);
  ZORVIK_LIBSECRET_FUNCTION(g_str_hash);
  ZORVIK_LIBSECRET_FUNCTION(g_str_equal);
  ZORVIK_LIBSECRET_FUNCTION(g_hash_table_new_full);
  ZORVIK_LIBSECRET_FUNCTION(g_hash_table_insert);
  ZORVIK_LIBSECRET_FUNCTION(g_hash_table_lookup);
  ZORVIK_LIBSECRET_FUNCTION(g_hash_table_unref);
  ZORVIK_LIBSECRET_FUNCTION(g_list_free_full);
  ZORVIK_LIBSECRET_FUNCTION(g_strfreev);
  ZORVIK_LIBSECRET_FUNCTION(g_dbus_proxy_get_connection);
  ZORVIK_LIBSECRET_FUNCTION(g_dbus_proxy_get_name);
  ZORVIK_LIBSECRET_FUNCTION(g_dbus_connection_call_sync);
  ZORVIK_LIBSECRET_FUNCTION(g_variant_new);
  ZORVIK_LIBSECRET_FUNCTION(g_variant_get_child_value);
  ZORVIK_LIBSECRET_FUNCTION(g_variant_lookup_value);
  ZORVIK_LIBSECRET_FUNCTION(g_variant_lookup);
  ZORVIK_LIBSECRET_FUNCTION(g_variant_get_uint64);
  ZORVIK_LIBSECRET_FUNCTION(g_variant_unref);
#undef ZORVIK_LIBSECRET_FUNCTION
};

// The first call looks up the whole table; threads that arrive meanwhile wait for it, as for any
// function-local static.
const Libsecret& lib() {
  static const Libsecret table;
  return table;
}

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so items that other programs
// store under the same target are not found. Changing the name would hide every credential already
// stored. The entry with the null name ends the attribute list.
const SecretSchema kSchema = {
    "ai.zorvik.studio.Credential",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

struct ErrorFree {
  void operator()(GError* e) const { lib().g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { lib().g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { lib().g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { lib().secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Owns both the list and one reference to each item in it. Moving empties the source, so the
// references are dropped once when search() hands the list out. A null list is GLib's empty list,
// and freeing it does nothing.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { lib().g_list_free_full(items, lib().g_object_unref); }
};

// Takes ownership of the error and frees it on return, so the caller's pointer must not be used
// afterwards. The message is copied before that happens.
std::string text_of(GError* raw) {
  ErrorPtr error(raw);
  return error && error->message ? std::string(error->message) : std::string("unknown failure");
}

std::unexpected<Error> service_error(std::string text) {
  return fail(tool_error_with_message("secret_service", std::move(text)));
}

// Opening the session here prepares the transfer of secrets that later calls rely on. libsecret
// may hand out a proxy it already holds; the wrapper gives up only this caller's reference.
Result<ServicePtr> service() {
  GError* error = nullptr;
  SecretService* s = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (s == nullptr) return service_error("no Secret Service answered on the session bus: " + text_of(error));
  return ServicePtr(s);
}

// The table frees its keys and values with g_free, so even the literal keys have to be copied. The
// values are copied by length because a string_view need not end in a zero byte. Without `user`
// the query matches the target's items under every user name.
TablePtr attributes(std::string_view target, std::optional<std::string_view> user) {
  TablePtr table(lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, lib().g_free, lib().g_free));
  lib().g_hash_table_insert(table.get(), lib().g_strdup("target"), lib().g_strndup(target.data(), target.size()));
  if (user) lib().g_hash_table_insert(table.get(), lib().g_strdup("user"), lib().g_strndup(user->data(), user->size()));
  return table;
}

// Without SECRET_SEARCH_ALL only one match would come back, and leftovers of an interrupted
// replace would stay unseen. Unlocking may prompt the user. Secrets are loaded only for a read;
// writing and deleting need just the attributes.
Result<ItemList> search(SecretService* s, std::string_view target, bool load_secrets) {
  GError* error = nullptr;
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  const TablePtr query = attributes(target, std::nullopt);
  ItemList found;
  found.items = lib().secret_service_search_sync(s, &kSchema, query.get(), static_cast<SecretSearchFlags>(flags),
                                                 nullptr, &error);
  // No match is also a null list, so only the error tells a failed search from an empty one.
  if (error != nullptr) return service_error(text_of(error));
  return found;
}

std::optional<std::string> user_attribute(::SecretItem* item) {
  TablePtr attrs(lib().secret_item_get_attributes(item));
  if (!attrs) return std::nullopt;
  auto* value = static_cast<const char*>(lib().g_hash_table_lookup(attrs.get(), "user"));
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct StrvFree {
  void operator()(gchar** v) const { lib().g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { lib().g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// GLib's own macro checks the text through a GLib call; these texts are fixed and well formed.
const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

// What a read needs of one item besides its secret: the user name and when it last changed.
struct ItemFacts {
  std::optional<std::string> user_name;
  // Stays 0 when the service reports no time, so such an item loses to one that has a time.
  std::uint64_t modified = 0;
};

// The item's properties in one call, without making a proxy for it (which costs a round of
// match rules and name look-ups on the bus).
Result<ItemFacts> item_facts(SecretService* s, const char* path) {
  // The service object is itself a D-Bus proxy whose base is its first member. Its address gives
  // the connection and the bus name without GLib's cast macro, which would call GLib directly.
  auto* proxy = &s->parent;
  GError* error = nullptr;
  // The call consumes the floating argument tuple, so nothing here releases it. The timeout of -1
  // selects the default.
  VariantPtr reply(lib().g_dbus_connection_call_sync(
      lib().g_dbus_proxy_get_connection(proxy), lib().g_dbus_proxy_get_name(proxy), path,
      "org.freedesktop.DBus.Properties", "GetAll", lib().g_variant_new("(s)", "org.freedesktop.Secret.Item"),
      variant_type("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) return service_error(text_of(error));
  VariantPtr properties(lib().g_variant_get_child_value(reply.get(), 0));
  ItemFacts facts;
  if (VariantPtr attrs(lib().g_variant_lookup_value(properties.get(), "Attributes", variant_type("a{ss}"))); attrs) {
    const gchar* user = nullptr;
    // "&s" lends a pointer into `attrs` instead of a copy, so the name is copied while `attrs` is
    // still alive.
    if (lib().g_variant_lookup(attrs.get(), "user", "&s", &user) && user != nullptr) facts.user_name = user;
  }
  if (VariantPtr modified(lib().g_variant_lookup_value(properties.get(), "Modified", variant_type("t"))); modified)
    facts.modified = lib().g_variant_get_uint64(modified.get());
  return facts;
}

// The read in three calls when every matching item is unlocked: the search, the chosen item's
// properties (each item's, when an interrupted replace left more than one) and its secret. None
// when an item is locked: the caller then takes the road that unlocks it.
std::optional<Result<std::optional<StoredCredential>>> read_unlocked(SecretService* s, std::string_view target) {
  // The result has two levels: the outer none means a locked item, the inner none means that
  // nothing is stored for the target.
  GError* error = nullptr;
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  const TablePtr query = attributes(target, std::nullopt);
  const bool searched = lib().secret_service_search_for_dbus_paths_sync(s, &kSchema, query.get(), nullptr,
                                                                        &unlocked_raw, &locked_raw, &error);
  const StrvPtr unlocked(unlocked_raw);
  const StrvPtr locked(locked_raw);
  if (!searched) return Result<std::optional<StoredCredential>>(service_error(text_of(error)));
  // One locked match is enough to leave, even beside unlocked ones, because the locked item may be
  // the newest.
  if (locked && locked.get()[0] != nullptr) return std::nullopt;
  const char* newest = nullptr;
  ItemFacts newest_facts;
  for (gchar** path = unlocked.get(); path != nullptr && *path != nullptr; ++path) {
    auto facts = item_facts(s, *path);
    if (!facts) return Result<std::optional<StoredCredential>>(std::unexpected(facts.error()));
    // The null test lets the first item in even with time 0. On a tie the earlier one stays: times
    // 100, 250, 250 choose the second item. `newest` points into `unlocked`, which must outlive
    // the secret call below.
    if (newest == nullptr || facts->modified > newest_facts.modified) {
      newest = *path;
      newest_facts = std::move(*facts);
    }
  }
  if (newest == nullptr) return Result<std::optional<StoredCredential>>(std::optional<StoredCredential>());
  ValuePtr value(lib().secret_service_get_secret_for_dbus_path_sync(s, newest, nullptr, &error));
  // A null value with no error set is reported as a locked keyring, for instance when it was
  // locked after the search.
  if (!value) {
    if (error != nullptr) return Result<std::optional<StoredCredential>>(service_error(text_of(error)));
    return Result<std::optional<StoredCredential>>(service_error("the keyring holding the credential is locked"));
  }
  gsize length = 0;
  const gchar* bytes = lib().secret_value_get(value.get(), &length);
  StoredCredential out;
  out.user_name = std::move(newest_facts.user_name);
  // Room is made once, so filling the string does not reallocate and leave secret bytes in a freed
  // buffer.
  out.secret.reserve(length);
  out.secret.assign(bytes, length);
  return Result<std::optional<StoredCredential>>(std::optional<StoredCredential>(std::move(out)));
}

}  // namespace

// Wipes the capacity, not the size: a string that was moved from or shortened can report size 0
// while old bytes remain in its buffer. The compiler may not drop explicit_bzero as a dead store.
StoredCredential::~StoredCredential() { explicit_bzero(secret.data(), secret.capacity()); }

Result<std::optional<StoredCredential>> secret_service_read(std::string_view target) {
  auto s = ZORVIK_TRY(service());
  // Failures of the quick route are returned as they are; only a locked item leads on to the
  // search below.
  if (auto quick = read_unlocked(s.get(), target)) return std::move(*quick);
  auto found = ZORVIK_TRY(search(s.get(), target, true));
  // Normally one item; after an interrupted replace the newest one counts.
  ::SecretItem* newest = nullptr;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    auto* item = static_cast<::SecretItem*>(l->data);
    if (newest == nullptr || lib().secret_item_get_modified(item) > lib().secret_item_get_modified(newest))
      newest = item;
  }
  if (newest == nullptr) return std::optional<StoredCredential>();
  ValuePtr value(lib().secret_item_get_secret(newest));
  // The search can succeed while an item stays locked, for instance when the user dismisses the
  // prompt; its secret is then null.
  if (!value) return service_error("the keyring holding the credential is locked");
  gsize length = 0;
  const gchar* bytes = lib().secret_value_get(value.get(), &length);
  StoredCredential out;
  out.user_name = user_attribute(newest);
  out.secret.reserve(length);
  out.secret.assign(bytes, length);
  return std::optional<StoredCredential>(std::move(out));
}

Result<void> secret_service_write(std::string_view target, std::string_view user_name, std::string_view secret) {
  auto s = ZORVIK_TRY(service());
  const TablePtr attrs = attributes(target, user_name);
  // The length is passed explicitly, so the secret needs no terminating zero. The label does need
  // one, hence the copy of the target below.
  ValuePtr value(lib().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label(target);
  GError* error = nullptr;
  if (!lib().secret_service_store_sync(s.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       value.get(), nullptr, &error)) {
    return service_error(text_of(error));
  }
  // The store replaced an item with the same user name; items under another name go now.
  auto found = ZORVIK_TRY(search(s.get(), target, false));
  for (GList* l = found.items; l != nullptr; l = l->next) {
    auto* item = static_cast<::SecretItem*>(l->data);
    // If "ann" was stored and "bob" is written, the store adds a second item and this loop deletes
    // ann's. An item without a user attribute differs from every name, even an empty one, and goes
    // too. A failure here is reported although the new credential is already stored.
    if (user_attribute(item) == std::optional<std::string>(user_name)) continue;
    if (!lib().secret_item_delete_sync(item, nullptr, &error)) return service_error(text_of(error));
  }
  return {};
}

// Removes the target's items under every user name; finding none counts as success. The first
// failure ends the loop with earlier items already gone, and a repeated call takes up the rest.
Result<void> secret_service_delete(std::string_view target) {
  auto s = ZORVIK_TRY(service());
  auto found = ZORVIK_TRY(search(s.get(), target, false));
  GError* error = nullptr;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    if (!lib().secret_item_delete_sync(static_cast<::SecretItem*>(l->data), nullptr, &error)) {
      return service_error(text_of(error));
    }
  }
  return {};
}

}  // namespace zorvik::platform
