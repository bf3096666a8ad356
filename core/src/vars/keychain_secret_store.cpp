#include "vars/keychain_secret_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/app_error.hpp"
#include "base/shared_library.hpp"
#include "base/utf8.hpp"

namespace kv::vars {

namespace {

constexpr const char* service_name = "kelvanore";

// libsecret (and GLib through it) is loaded by the first keychain call, not linked: a start that
// reads no secret never maps it. These are the functions the store calls; the lookup and the store
// take their attributes as name, value pairs ended by a null pointer.
struct Libsecret {
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_password_lookup_binary_sync) password_lookup_binary_sync = nullptr;
    decltype(&::secret_password_store_binary_sync) password_store_binary_sync = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    // Empty when every function was found.
    std::string error;
};

Libsecret load_libsecret() {
    Libsecret s;
    auto library = base::SharedLibrary::open("libsecret-1.so.0");
    if (!library) {
        s.error = std::move(library.error());
        return s;
    }
    std::expected<void, std::string> bound;
    const auto bind = [&](auto*& out, const char* name) {
        if (bound) bound = library->bind(out, name);
    };
    bind(s.service_get_sync, "secret_service_get_sync");
    bind(s.password_lookup_binary_sync, "secret_password_lookup_binary_sync");
    bind(s.password_store_binary_sync, "secret_password_store_binary_sync");
    bind(s.value_new, "secret_value_new");
    bind(s.value_get, "secret_value_get");
    bind(s.value_unref, "secret_value_unref");
    // GLib's, found through libsecret's own dependencies.
    bind(s.object_unref, "g_object_unref");
    bind(s.error_free, "g_error_free");
    if (!bound) return Libsecret{.error = std::move(bound.error())};
    return s;
}

const Libsecret& libsecret() {
    static const Libsecret loaded = load_libsecret();
    return loaded;
}

// Entries are found by service and account alone (DONT_MATCH_NAME), so an entry that another
// tool stored under the same two attributes is found too.
const SecretSchema* kelvanore_schema() {
    static const SecretSchema schema = {
        "com.kelvanore.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { libsecret().error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(::SecretValue* v) const { libsecret().value_unref(v); }
};

std::string error_text(const GError* error) {
    return error && error->message ? std::string(error->message) : std::string("unknown credential store error");
}

// The account attribute travels over D-Bus as a string: it must be valid UTF-8 and may not hold a
// NUL byte, which would cut it short to another key. Nothing when the key can be used as it is.
std::optional<std::string> unusable_key(std::string_view key) {
    if (key.find('\0') != std::string_view::npos) return "the key contains a NUL byte";
    if (!base::is_valid_utf8(key)) return "the key is not valid UTF-8";
    return std::nullopt;
}

base::AppError read_error(std::string_view key, std::string detail) {
    return base::app_error_from_parts("keychain_error", fmt::format("cannot read keychain key '{}'", key),
                                      std::move(detail));
}

base::AppError write_error(std::string_view key, std::string detail) {
    return base::app_error_from_parts("keychain_error", fmt::format("cannot write keychain key '{}'", key),
                                      std::move(detail));
}

// Reaches the Secret Service; libsecret has no entry handle of its own, so this is the step that
// fails when no credential store is available (no session bus, no service).
base::Status keychain_entry() {
    const auto failed = [](std::string detail) {
        return base::fail(
            base::app_error_with_detail("keychain_error", "cannot build keychain entry", std::move(detail)));
    };
    const Libsecret& lib = libsecret();
    if (!lib.error.empty()) return failed(lib.error);
    GError* raw = nullptr;
    SecretService* service = lib.service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (service == nullptr || error) {
        if (service != nullptr) lib.object_unref(service);
        return failed(error_text(error.get()));
    }
    lib.object_unref(service);
    return {};
}

}  // namespace

base::Result<std::optional<SecretValue>> keychain_get_secret(std::string_view key) {
    if (auto ok = keychain_entry(); !ok) return base::fail(std::move(ok.error()));
    if (auto why = unusable_key(key)) return base::fail(read_error(key, std::move(*why)));
    const std::string account(key);

    GError* raw = nullptr;
    ::SecretValue* found = libsecret().password_lookup_binary_sync(kelvanore_schema(), nullptr, &raw, "service",
                                                              service_name, "account", account.c_str(), nullptr);
    ErrorPtr error(raw);
    std::unique_ptr<::SecretValue, ValueUnref> value(found);
    if (error) return base::fail(read_error(key, error_text(error.get())));
    if (!value) return std::optional<SecretValue>{};
    gsize length = 0;
    const gchar* bytes = libsecret().value_get(value.get(), &length);
    return std::optional<SecretValue>{SecretValue(bytes ? bytes : "", bytes ? length : 0)};
}

base::Status keychain_set_secret(std::string_view key, std::string_view value) {
    if (auto ok = keychain_entry(); !ok) return ok;
    if (auto why = unusable_key(key)) return base::fail(write_error(key, std::move(*why)));
    const std::string account(key);
    const std::string label = fmt::format("Kelvanore secret '{}'", key);

    // The text with its full length: a NUL byte inside it is stored, not a cut.
    std::unique_ptr<::SecretValue, ValueUnref> secret(
        libsecret().value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored =
        libsecret().password_store_binary_sync(kelvanore_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                          nullptr, &raw, "service", service_name, "account", account.c_str(), nullptr);
    ErrorPtr error(raw);
    if (!stored || error) {
        return base::fail(write_error(key, error ? error_text(error.get()) : std::string("the store refused the entry")));
    }
    return {};
}

}  // namespace kv::vars
