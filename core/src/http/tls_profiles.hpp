#pragma once
// Which TLS profile applies to a request URL, the normal form of profile domains, and the clients
// built for profiles, kept in two caches: one for the sends (clients that keep cookies in the
// application's jar and follow redirects) and one for the mock server's pass-through (bare
// clients). Lock order: the settings lock is released before a cache lock is taken, and a
// missing client is built while its cache's lock is held, so it is built once.

#include <optional>
#include <string>
#include <string_view>

#include "base/locked.hpp"
#include "base/result.hpp"
#include "http/client.hpp"
#include "http/client_cache.hpp"
#include "settings/settings.hpp"

namespace kv::http {

using SettingsCell = base::Locked<settings::AppSettings>;
using ClientCacheCell = base::Locked<ClientCache>;

// The domain in normal form: a host as the URL parser writes it, or "*." and such a host.
// "invalid_tls_domain" with the sample message, or "invalid TLS domain" with the parser's text.
base::Result<std::string> validate_tls_domain(std::string_view domain);

// The profile that applies to `url`: an exact host beats every wildcard, a longer wildcard
// suffix beats a shorter one, and of equal ones the later in the list wins. Plain http and URLs
// without a host get none. "invalid_url" "request URL is invalid" when the URL does not parse.
base::Result<std::optional<settings::TlsProfile>> tls_profile_for_url(SettingsCell& settings, std::string_view url);

// "{domain}|{certificatePath}|{privateKeyPath}|{rootCaPath}".
std::string tls_cache_key(const settings::TlsProfile& profile);

// The client to send `url` with: the default client without a profile, otherwise the profile's
// client from `cache` (built on first use, sharing the default client's jar). An https URL
// through a client without system roots fails with the transport's configuration error.
base::Result<SharedClient> cached_client_for_url(SettingsCell& settings, ClientCacheCell& cache,
                                                 const SharedClient& default_client, std::string_view url);

// The profile of `url` whose send client is not ready in `cache` (not built yet, or not prepared):
// building it reads the profile's files, preparing it the system's root store, so it is built on
// a blocking pool (build_prepared_profile_client) and kept (keep_profile_client) before
// cached_client_for_url hands it out without file work. None when no profile applies, its client
// is ready, or the URL does not parse (cached_client_for_url says so).
std::optional<settings::TlsProfile> profile_client_to_prepare(SettingsCell& settings, ClientCacheCell& cache,
                                                              std::string_view url);
// The send client of `profile` as cached_client_for_url builds it, prepared (file work). A
// preparation that fails is reported by the client's own check of the URL.
base::Result<SharedClient> build_prepared_profile_client(const settings::TlsProfile& profile,
                                                         const SharedClient& default_client);
// Puts `client` into `cache` under the profile's key unless a client is there already.
void keep_profile_client(ClientCacheCell& cache, const settings::TlsProfile& profile, SharedClient client);

// The bare client (no cookies, no redirects) of the mock server's pass-through for `url`; URLs
// without a profile share the client under the empty key.
base::Result<SharedClient> cached_proxy_client_for_url(SettingsCell& settings, ClientCacheCell& cache,
                                                       std::string_view url);

// The edit of tls_profile_save on settings the caller holds locked: every profile of the
// profile's domain replaced by it, the list sorted by domain (stable). The profile must be in
// normal form already.
void put_tls_profile(settings::AppSettings& settings, settings::TlsProfile profile);
// The edit of tls_profile_delete: every profile of `domain` (normal form) removed.
void remove_tls_profile(settings::AppSettings& settings, std::string_view domain);

}  // namespace kv::http
