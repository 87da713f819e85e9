#include "keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/utf8.h"
#include "native_commands.h"

namespace zorvan::desktop {
namespace keychain {
namespace {

constexpr char kUnreachable[] = "Couldn't access platform secure storage: ";
constexpr char kFailure[] = "Platform secure storage failure: ";
constexpr char kLocked[] = "the collection holding the item is locked";

// Items are found by their service and account alone: the schema's own
// name is not matched, so an item another program stored with only these
// two attributes is the same item.
const SecretSchema* Schema() {
  static const SecretSchema* schema = [] {
    auto* s = new SecretSchema{};
    s->name = ZORVAN_APP_ID ".Secret";
    s->flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

struct Unref {
  void operator()(GError* e) const { g_error_free(e); }
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  void operator()(SecretService* s) const { g_object_unref(s); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// What the secret store said went wrong, as a failure description.
struct Failed {
  std::string description;
};

// Errors of an operation that mean the store could not be used at all.
bool Unreachable(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR)
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return true;
      default:
        return false;
    }
  if (e->domain == G_IO_ERROR)
    switch (e->code) {
      case G_IO_ERROR_CLOSED:             // the bus went away
      case G_IO_ERROR_BROKEN_PIPE:        // also "connection closed"
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CANCELLED:          // a prompt the user dismissed
        return true;
      default:
        return false;
    }
  return false;
}

// One operation on the store at a time: calls come on threads of their own,
// and this keeps libsecret's shared service in use by one thread at a time.
std::mutex& StoreLock() {
  static std::mutex mu;
  return mu;
}

// The desktop's Secret Service; every failure to reach it (no session bus,
// no Secret Service on it) is the store being out of reach.
std::expected<Owned<SecretService>, Failed> Connect() {
  GError* err = nullptr;
  // GLib's shared session-bus connection ends the whole process when the
  // bus goes away; the desktop, with its terminals and tunnels, outlives
  // the bus of its secret store, whose calls then fail instead.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    Owned<GError> e(err);
    return std::unexpected(Failed{kUnreachable + std::string(e ? e->message : "no session bus")});
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  g_object_unref(bus);
  if (s == nullptr) {
    Owned<GError> e(err);
    return std::unexpected(Failed{kUnreachable + std::string(e ? e->message : "no Secret Service")});
  }
  return Owned<SecretService>(s);
}

Owned<GHashTable> Attributes(const std::string& service, const std::string& name) {
  Owned<GHashTable> a(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(a.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(a.get(), const_cast<char*>("account"), const_cast<char*>(name.c_str()));
  return a;
}

// The items under (service, name), unlocked where the store lets us; `all`
// asks for every match rather than the first.
std::expected<Owned<GList>, Failed> Search(SecretService* svc, GHashTable* attrs, bool all,
                                           bool load_secrets) {
  int flags = SECRET_SEARCH_UNLOCK;
  if (all) flags |= SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* err = nullptr;
  GList* items = secret_service_search_sync(svc, Schema(), attrs,
                                            static_cast<SecretSearchFlags>(flags), nullptr, &err);
  if (err != nullptr) {
    Owned<GError> e(err);
    g_list_free_full(items, g_object_unref);
    return std::unexpected(Failed{Describe(e.get())});
  }
  return Owned<GList>(items);
}

std::optional<Failed> CheckUnlocked(SecretItem* item) {
  if (secret_item_get_locked(item)) return Failed{kUnreachable + std::string(kLocked)};
  return std::nullopt;
}

std::optional<Failed> Store(const std::string& service, const std::string& name,
                            const std::string& value) {
  auto svc = Connect();
  if (!svc) return svc.error();
  auto attrs = Attributes(service, name);
  Owned<SecretValue> secret(secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                             "text/plain"));
  GError* err = nullptr;
  // An existing item keeps its other attributes and gets the new value;
  // when the search finds none (or fails), a new item is made.
  auto found = Search(svc->get(), attrs.get(), /*all=*/true, /*load_secrets=*/false);
  if (found && *found) {
    for (GList* l = found->get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (auto locked = CheckUnlocked(item)) return locked;
      if (!secret_item_set_secret_sync(item, secret.get(), nullptr, &err)) break;
    }
  } else {
    secret_service_store_sync(svc->get(), Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                              service.c_str(), secret.get(), nullptr, &err);
  }
  if (err != nullptr) {
    Owned<GError> e(err);
    return Failed{Describe(e.get())};
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Failed> Lookup(const std::string& service,
                                                         const std::string& name) {
  auto svc = Connect();
  if (!svc) return std::unexpected(svc.error());
  auto attrs = Attributes(service, name);
  auto found = TRY(Search(svc->get(), attrs.get(), /*all=*/false, /*load_secrets=*/true));
  if (!found) return std::nullopt;
  auto* item = static_cast<SecretItem*>(found->data);
  if (auto locked = CheckUnlocked(item)) return std::unexpected(*locked);
  Owned<SecretValue> secret(secret_item_get_secret(item));
  if (!secret) return std::unexpected(Failed{kUnreachable + std::string(kLocked)});
  gsize len = 0;
  const gchar* bytes = secret_value_get(secret.get(), &len);
  return std::string(bytes, len);
}

std::optional<Failed> Remove(const std::string& service, const std::string& name) {
  auto svc = Connect();
  if (!svc) return svc.error();
  auto attrs = Attributes(service, name);
  auto found = Search(svc->get(), attrs.get(), /*all=*/true, /*load_secrets=*/false);
  if (!found) return found.error();
  // Every match goes, so that nothing is found under these names afterwards.
  for (GList* l = found->get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (auto locked = CheckUnlocked(item)) return locked;
    GError* err = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &err)) {
      Owned<GError> e(err);
      return Failed{Describe(e.get())};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Describe(const GError* e) {
  if (e == nullptr) return kFailure + std::string("the secret store gave no reason");
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) return kNoEntry;
  return (Unreachable(e) ? kUnreachable : kFailure) + std::string(e->message);
}

base::Status CheckEntry(std::string_view service, std::string_view name) {
  const std::pair<const char*, std::string_view> attrs[] = {{"service", service}, {"user", name}};
  for (const auto& [attr, v] : attrs) {
    const char* why = v.empty()                                ? "cannot be empty"
                      : v.find('\0') != std::string_view::npos ? "contains a NUL character"
                                                               : nullptr;
    if (why != nullptr)
      return base::Fail("keychain unavailable: Attribute " + std::string(attr) +
                        " is invalid: " + why);
  }
  return base::Ok();
}

}  // namespace keychain

namespace native {

base::Status SetSecret(const std::string& service, const std::string& name,
                       const std::string& value) {
  TRY(keychain::CheckEntry(service, name));
  std::lock_guard lock(keychain::StoreLock());
  if (auto failed = keychain::Store(service, name, value))
    return base::Fail("could not save " + name + ": " + failed->description);
  return base::Ok();
}

base::Result<std::optional<std::string>> GetSecret(const std::string& service,
                                                   const std::string& name) {
  TRY(keychain::CheckEntry(service, name));
  std::lock_guard lock(keychain::StoreLock());
  auto found = keychain::Lookup(service, name);
  if (!found) return base::Fail("could not read " + name + ": " + found.error().description);
  if (*found && !base::ValidUTF8(**found))
    return base::Fail("could not read " + name + ": " + keychain::kNotUtf8);
  return std::move(*found);
}

base::Status DeleteSecret(const std::string& service, const std::string& name) {
  TRY(keychain::CheckEntry(service, name));
  std::lock_guard lock(keychain::StoreLock());
  if (auto failed = keychain::Remove(service, name))
    return base::Fail("could not delete " + name + ": " + failed->description);
  return base::Ok();
}

}  // namespace native
}  // namespace zorvan::desktop
