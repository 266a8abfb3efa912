#include "core/credential_store.h"

#include "core/core_texts.h"
#include "core/error.h"
#include "core/log.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace korrin {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kApplication = "korrin";

// One item per provider; the attributes let other Secret Service clients find Korrin's keys
// ("secret-tool lookup application korrin provider anthropic").
const SecretSchema* apiKeySchema() {
    static const SecretSchema schema = {
        "app.korrin.desktop.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ListUnref {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ListUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A GError out-parameter that frees what it receives.
class GErrorSlot {
public:
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;
    ~GErrorSlot() { g_clear_error(&m_error); }
    GError** out() {
        g_clear_error(&m_error);
        return &m_error;
    }
    explicit operator bool() const { return m_error != nullptr; }
    // The message without the "GDBus.Error:name: " prefix of errors that came over the bus.
    std::string message() const {
        if (!m_error || !m_error->message) return "unknown failure";
        GError* copy = g_error_copy(m_error);
        g_dbus_error_strip_remote_error(copy);
        std::string text = copy->message;
        g_error_free(copy);
        return text;
    }

private:
    GError* m_error = nullptr;
};

// Cancels the calls made with its cancellable once the time is up. libsecret's and GDBus's
// synchronous calls wait for their reply on the calling thread, so the clock runs on a thread of
// its own; g_cancellable_cancel may be called from any thread.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_limit(limit), m_cancellable(g_cancellable_new()), m_clock([this](std::stop_token stop) {
              std::unique_lock lock(m_mutex);
              m_wake.wait_for(lock, stop, m_limit, [] { return false; });
              if (!stop.stop_requested()) g_cancellable_cancel(m_cancellable);
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        m_clock.request_stop();
        m_clock.join();
        g_object_unref(m_cancellable);
    }

    GCancellable* cancellable() const { return m_cancellable; }

    // The reason a call failed: the error's own text, or that the time ran out.
    std::string reason(const GErrorSlot& error, std::string_view peer = "the Secret Service") const {
        if (g_cancellable_is_cancelled(m_cancellable))
            return std::string(peer) + " did not answer within " + std::to_string(m_limit.count()) + " ms";
        return error.message();
    }
    // The same reason for the message a user reads.
    std::string germanReason(const GErrorSlot& error) const {
        if (g_cancellable_is_cancelled(m_cancellable)) return keyringNoAnswerReason(m_limit);
        return error.message();
    }

private:
    std::chrono::milliseconds m_limit;
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::jthread m_clock; // last, so that it starts after the members it uses
};

// Whether a D-Bus name has an owner now or can be started on demand.
bool busNameReachable(GDBusConnection* bus, const char* name, const Deadline& deadline) {
    auto ask = [&](const char* method, GVariant* parameters, const GVariantType* replyType) {
        return VariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, replyType,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), nullptr));
    };
    if (auto owned = ask("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"))) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        if (has) return true;
    }
    auto names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return false;
    VariantPtr list(g_variant_get_child_value(names.get(), 0));
    for (gsize i = 0, n = g_variant_n_children(list.get()); i < n; ++i) {
        const gchar* each = nullptr;
        g_variant_get_child(list.get(), i, "&s", &each);
        if (std::string_view(each) == name) return true;
    }
    return false;
}

// A connection to the Secret Service of our own: libsecret's shared instance caches collections
// and their "Locked" state, which go stale, and stays bound to a keyring daemon that has died.
ObjectPtr<SecretService> openService(const Deadline& deadline, GErrorSlot& error) {
    return ObjectPtr<SecretService>(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                             deadline.cancellable(), error.out()));
}

// The keyring new secrets go to. Asking for it never prompts: a missing default keyring is not
// created and a locked one not unlocked.
ObjectPtr<SecretCollection> defaultCollection(SecretService* service, const Deadline& deadline, GErrorSlot& error) {
    return ObjectPtr<SecretCollection>(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), error.out()));
}

struct Probe {
    CredentialStoreStatus status;
    ObjectPtr<SecretService> service;
};

Probe probe(std::chrono::milliseconds timeout) {
    Deadline deadline(timeout);
    GErrorSlot error;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), error.out()));
    if (!bus) {
        log::info("Credentials", "No D-Bus session: " + deadline.reason(error, "the session bus"));
        return {CredentialStoreStatus::NoSessionBus, nullptr};
    }
    if (!busNameReachable(bus.get(), kSecretsBusName, deadline)) {
        if (g_cancellable_is_cancelled(deadline.cancellable()))
            log::info("Credentials", "Cannot ask for the Secret Service: " + deadline.reason(error, "the session bus"));
        return {CredentialStoreStatus::NoSecretService, nullptr};
    }
    auto service = openService(deadline, error);
    if (!service) {
        log::info("Credentials", "Cannot open the Secret Service: " + deadline.reason(error));
        return {CredentialStoreStatus::NoSecretService, nullptr};
    }
    // Lookups in a missing or locked keyring answer "nothing stored", so ask about the keyring
    // itself.
    auto collection = defaultCollection(service.get(), deadline, error);
    if (error) {
        log::info("Credentials", "Cannot read the default keyring: " + deadline.reason(error));
        return {CredentialStoreStatus::NoSecretService, nullptr};
    }
    if (!collection) {
        log::info("Credentials", "There is no default keyring.");
        return {CredentialStoreStatus::KeyringLocked, nullptr};
    }
    if (secret_collection_get_locked(collection.get())) return {CredentialStoreStatus::KeyringLocked, nullptr};
    return {CredentialStoreStatus::Available, std::move(service)};
}

// A failure of the Secret Service itself (as opposed to a locked keyring): the connection is
// dropped and, when it was an old one, the call is tried once more on a new connection.
struct ServiceFailure {
    std::string reason;
};

// The state of one get, set or remove.
class Call {
public:
    Call(std::chrono::milliseconds timeout, const std::string& name)
        : deadline(timeout), m_attributes(secret_attributes_build(apiKeySchema(), "application", kApplication,
                                                                    "provider", name.c_str(), nullptr)) {}

    GHashTable* attributes() const { return m_attributes.get(); }

    // Throws ServiceFailure when the last call reported an error.
    void check() {
        if (error) throw ServiceFailure{deadline.germanReason(error)};
    }

    Deadline deadline;
    GErrorSlot error;

private:
    std::unique_ptr<GHashTable, HashTableUnref> m_attributes;
};

class LibsecretCredentialStore final : public CredentialStore {
public:
    LibsecretCredentialStore(ObjectPtr<SecretService> service, std::chrono::milliseconds timeout)
        : m_service(std::move(service)), m_timeout(timeout) {}

    CredentialStoreStatus status() const override { return CredentialStoreStatus::Available; }

    std::optional<std::string> get(const std::string& name) override {
        return perform(KeyringAction::Read, name, [&](SecretService* service, Call& call) -> std::optional<std::string> {
            auto items = search(service, call, SECRET_SEARCH_LOAD_SECRETS);
            bool lockedItem = false;
            for (GList* each = items.get(); each; each = each->next) {
                auto* item = static_cast<SecretItem*>(each->data);
                if (secret_item_get_locked(item)) {
                    lockedItem = true;
                    continue;
                }
                std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
                if (!value) continue;
                gsize length = 0;
                const gchar* bytes = secret_value_get(value.get(), &length);
                return std::string(bytes, length);
            }
            // "Nothing stored" would be a lie while the key may sit in a locked keyring (a daemon
            // that never unlocked it does not even find its items).
            if (lockedItem || defaultKeyringLocked(service, call)) throw Error(locked(KeyringAction::Read, name));
            return std::nullopt;
        });
    }

    void set(const std::string& name, const std::string& secret) override {
        perform(KeyringAction::Store, name, [&](SecretService* service, Call& call) {
            auto collection = defaultCollection(service, call.deadline, call.error);
            call.check();
            if (!collection) throw Error(keyringFailedMessage(KeyringAction::Store, name, kNoDefaultKeyringReason));
            if (secret_collection_get_locked(collection.get())) throw Error(locked(KeyringAction::Store, name));
            std::unique_ptr<SecretValue, ValueUnref> value(
                secret_value_new(secret.data(), gssize(secret.size()), "text/plain"));
            std::string label = "Korrin API key (" + name + ")";
            ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), apiKeySchema(), call.attributes(),
                                                               label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                               call.deadline.cancellable(), call.error.out()));
            call.check();
        });
    }

    void remove(const std::string& name) override {
        perform(KeyringAction::Remove, name, [&](SecretService* service, Call& call) {
            auto items = search(service, call, SECRET_SEARCH_NONE);
            bool lockedItem = false;
            for (GList* each = items.get(); each; each = each->next) {
                auto* item = static_cast<SecretItem*>(each->data);
                if (secret_item_get_locked(item)) {
                    lockedItem = true;
                    continue;
                }
                secret_item_delete_sync(item, call.deadline.cancellable(), call.error.out());
                call.check();
            }
            // A locked keyring keeps its items; the caller must not believe the key is gone.
            if (lockedItem || (!items && defaultKeyringLocked(service, call))) throw Error(locked(KeyringAction::Remove, name));
        });
    }

private:
    static std::string locked(KeyringAction action, const std::string& name) {
        return keyringFailedMessage(action, name, kKeyringLockedReason);
    }

    // All of the name's items, locked ones included. Never prompts to unlock.
    static ObjectList search(SecretService* service, Call& call, SecretSearchFlags flags) {
        auto all = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags);
        ObjectList items(secret_service_search_sync(service, apiKeySchema(), call.attributes(), all,
                                                    call.deadline.cancellable(), call.error.out()));
        call.check();
        return items;
    }

    static bool defaultKeyringLocked(SecretService* service, Call& call) {
        auto collection = defaultCollection(service, call.deadline, call.error);
        call.check();
        return collection && secret_collection_get_locked(collection.get());
    }

    // Runs one call against the Secret Service within the store's time limit. A keyring daemon
    // that died and was started again knows nothing of the old connection's session, so a
    // failure on an old connection is tried once more on a new one.
    template <class Body>
    std::invoke_result_t<Body&, SecretService*, Call&> perform(KeyringAction action, const std::string& name, Body body) {
        Call call(m_timeout, name);
        for (bool retry = bool(m_service);; retry = false) {
            try {
                if (!m_service) {
                    m_service = openService(call.deadline, call.error);
                    call.check();
                }
                return body(m_service.get(), call);
            } catch (const ServiceFailure& failed) {
                m_service.reset();
                if (!retry || g_cancellable_is_cancelled(call.deadline.cancellable()))
                    throw Error(keyringFailedMessage(action, name, failed.reason));
                log::info("Credentials", "Reconnecting to the Secret Service after: " + failed.reason);
            }
        }
    }

    ObjectPtr<SecretService> m_service;
    std::chrono::milliseconds m_timeout;
};

} // namespace

std::unique_ptr<CredentialStore> openCredentialStore(std::chrono::milliseconds timeout) {
    auto [status, service] = probe(timeout);
    if (status == CredentialStoreStatus::Available)
        return std::make_unique<LibsecretCredentialStore>(std::move(service), timeout);
    log::warning("Credentials", credentialStoreWarning(status));
    return std::make_unique<MemoryCredentialStore>(status);
}

} // namespace korrin
