#include "core/credential_store.h"

#include "core/error.h"
#include "core/log.h"

#include <libsecret/secret.h>

namespace korrin {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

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

// Takes a GError, gives its message and frees it.
std::string takeMessage(GError* error) {
    std::string message = error && error->message ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return message;
}

// Whether a D-Bus name has an owner now or can be started on demand.
bool busNameReachable(GDBusConnection* bus, const char* name) {
    auto ask = [&](const char* method) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, std::string(method) == "NameHasOwner" ? g_variant_new("(s)", name) : nullptr,
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    if (GVariant* owned = ask("NameHasOwner")) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        if (has) return true;
    }
    bool activatable = false;
    if (GVariant* names = ask("ListActivatableNames")) {
        GVariantIter* iter = nullptr;
        const gchar* each = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &each))
            if (std::string_view(each) == name) activatable = true;
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    return activatable;
}

CredentialStoreStatus probe() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::info("Credentials", "No D-Bus session: " + takeMessage(error));
        return CredentialStoreStatus::NoSessionBus;
    }
    bool reachable = busNameReachable(bus, kSecretsBusName);
    g_object_unref(bus);
    if (!reachable) return CredentialStoreStatus::NoSecretService;

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) {
        log::info("Credentials", "Secret Service does not answer: " + takeMessage(error));
        return CredentialStoreStatus::NoSecretService;
    }
    // libsecret answers "nothing stored" for a missing or locked keyring; ask about it directly.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (!collection) {
        if (error) log::info("Credentials", "No default keyring: " + takeMessage(error));
        return CredentialStoreStatus::KeyringLocked;
    }
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked ? CredentialStoreStatus::KeyringLocked : CredentialStoreStatus::Available;
}

class LibsecretCredentialStore final : public CredentialStore {
public:
    CredentialStoreStatus status() const override { return CredentialStoreStatus::Available; }

    std::optional<std::string> get(const std::string& name) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(apiKeySchema(), nullptr, &error, "application", "korrin",
                                                    "provider", name.c_str(), nullptr);
        if (error) throw Error("Credential store: reading \"" + name + "\" failed: " + takeMessage(error));
        if (!secret) return std::nullopt;
        std::string value = secret;
        secret_password_free(secret);
        return value;
    }

    void set(const std::string& name, const std::string& secret) override {
        GError* error = nullptr;
        std::string label = "Korrin API key (" + name + ")";
        secret_password_store_sync(apiKeySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, "application", "korrin", "provider", name.c_str(), nullptr);
        if (error) throw Error("Credential store: storing \"" + name + "\" failed: " + takeMessage(error));
    }

    void remove(const std::string& name) override {
        GError* error = nullptr;
        secret_password_clear_sync(apiKeySchema(), nullptr, &error, "application", "korrin", "provider", name.c_str(),
                                   nullptr);
        if (error) throw Error("Credential store: removing \"" + name + "\" failed: " + takeMessage(error));
    }
};

} // namespace

std::unique_ptr<CredentialStore> openCredentialStore() {
    auto status = probe();
    if (status == CredentialStoreStatus::Available) return std::make_unique<LibsecretCredentialStore>();
    log::warning("Credentials", credentialStoreWarning(status));
    return std::make_unique<MemoryCredentialStore>(status);
}

} // namespace korrin
