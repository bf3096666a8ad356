/*
 * Finds the TLS profile whose domain best fits a request URL and supplies the client built from
 * it. tls_profile_for_url scores each profile under the settings lock and returns a copy;
 * tls_cache_key turns that copy into the key under which a client is stored. Sends can prepare a
 * client ahead of time, outside the cache lock, through profile_client_to_prepare,
 * build_prepared_profile_client and keep_profile_client, or have cached_client_for_url build it on
 * demand. Matching is by exact text, so profile domains must be in the form that
 * validate_tls_domain returns.
 */
#include "http/tls_profiles.hpp"

#include <algorithm>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kv::http {

using base::fail;

namespace {

base::AppError domain_refused() {
    return base::app_error_new("invalid_tls_domain", "enter a domain such as api.example.com or *.example.com");
}

// How well a profile domain fits a host: absent when it does not, the highest value for the
// host itself, the suffix length for a wildcard.
std::optional<std::size_t> match_score(std::string_view domain, std::string_view host) {
    // npos is the largest size_t, so no suffix length can beat an exact match.
    if (domain == host) return std::string_view::npos;
    if (domain.size() >= 2 && domain.starts_with("*.")) {
        const std::string_view suffix = domain.substr(2);
        // "*.example.com" has an 11-character suffix, so a host needs at least 13: one character,
        // the dot and the suffix. "api.example.com" scores 11 and so does "a.b.example.com", but
        // "example.com" itself does not match.
        if (host.size() >= suffix.size() + 2 && host.ends_with(suffix) &&
            host[host.size() - suffix.size() - 1] == '.') {
            return suffix.size();
        }
    }
    return std::nullopt;
}

// The lock is held while `build` runs, so a second caller waits and then finds the client, and
// `build` must not lock the same cache. Callers with other keys wait too. A failed build is not
// stored, so the next call tries again.
template <class Build>
base::Result<SharedClient> cached(ClientCacheCell& cache, const std::string& key, Build build) {
    auto clients = cache.lock();
    if (auto it = clients->find(key); it != clients->end()) return it->second;
    base::Result<SharedClient> built = build();
    if (!built) return fail(std::move(built.error()));
    clients->emplace(key, *built);
    return built;
}

}  // namespace

base::Result<std::string> validate_tls_domain(std::string_view domain) {
    const std::string text = base::ascii_lower(base::trim_unicode_space(domain));
    if (text.empty()) return fail(domain_refused());
    const bool wildcard = text.size() >= 2 && text.starts_with("*.");
    const std::string_view rest = wildcard ? std::string_view(text).substr(2) : std::string_view(text);
    if (rest.empty()) return fail(domain_refused());
    // These characters would make the parser read part of the text as a path, port, query,
    // fragment or user name, and the host it returns would then be only a piece of what was
    // entered.
    if (rest.find_first_of("#/:?@") != std::string_view::npos) return fail(domain_refused());
    if (rest.front() == '.' || rest.back() == '.') return fail(domain_refused());
    std::string address = "https://";
    address += rest;
    auto url = base::parse_url(address);
    if (!url) {
        return fail(base::app_error_with_detail("invalid_tls_domain", "invalid TLS domain", std::string(url.error().text)));
    }
    if (!url->host) return fail(domain_refused());
    // The parser's spelling is returned, not the input, because tls_profile_for_url compares
    // against hosts written by the same parser.
    std::string host = url->hostname();
    return wildcard ? "*." + host : host;
}

base::Result<std::optional<settings::TlsProfile>> tls_profile_for_url(SettingsCell& settings, std::string_view url) {
    auto parsed = base::parse_url(url);
    if (!parsed) {
        return fail(base::app_error_with_detail("invalid_url", "request URL is invalid", std::string(parsed.error().text)));
    }
    // No profile is a success with an empty optional; only a URL that does not parse is an error.
    if (parsed->scheme != "https" || !parsed->host) return std::optional<settings::TlsProfile>();
    const std::string host = parsed->hostname();
    auto locked = settings.lock();
    const settings::TlsProfile* best = nullptr;
    std::size_t best_score = 0;
    for (const settings::TlsProfile& profile : locked->tls_profiles) {
        const std::optional<std::size_t> score = match_score(profile.domain, host);
        if (!score) continue;
        // ">=": of equal scores the later profile wins.
        if (best == nullptr || *score >= best_score) {
            best = &profile;
            best_score = *score;
        }
    }
    if (best == nullptr) return std::optional<settings::TlsProfile>();
    // `best` points into the locked list, so the profile is copied out while `locked` is still
    // alive.
    return std::optional<settings::TlsProfile>(*best);
}

// The key holds paths, not file contents: editing a profile's paths leads to a new client, while
// replacing a file under the same path leaves the key unchanged. A missing root CA gives an empty
// last part, as in "*.example.com|c.pem|k.pem|".
std::string tls_cache_key(const settings::TlsProfile& profile) {
    std::string key = profile.domain;
    key += '|';
    key += profile.certificate_path;
    key += '|';
    key += profile.private_key_path;
    key += '|';
    key += profile.root_ca_path.value_or("");
    return key;
}

base::Result<SharedClient> cached_client_for_url(SettingsCell& settings, ClientCacheCell& cache,
                                                 const SharedClient& default_client, std::string_view url) {
    // The settings lock is taken and released inside this call, so it is not held while `cached`
    // locks the cache and perhaps builds a client.
    auto profile = tls_profile_for_url(settings, url);
    if (!profile) return fail(std::move(profile.error()));
    base::Result<SharedClient> client = default_client;
    if (*profile) {
        client = cached(cache, tls_cache_key(**profile), [&] {
            return build_client_with_shared_jar(client_options_from_profile(**profile), *default_client);
        });
        if (!client) return client;
    }
    // The URL parsed above; the client may still be unable to send https.
    if (auto parsed = base::parse_url(url); parsed) {
        if (auto usable = (*client)->check_url(*parsed); !usable) return fail(std::move(usable.error()));
    }
    return client;
}

std::optional<settings::TlsProfile> profile_client_to_prepare(SettingsCell& settings, ClientCacheCell& cache,
                                                              std::string_view url) {
    auto profile = tls_profile_for_url(settings, url);
    // A URL that does not parse is treated as nothing to prepare; the later send reports the
    // error.
    if (!profile || !*profile) return std::nullopt;
    {
        auto clients = cache.lock();
        if (auto it = clients->find(tls_cache_key(**profile)); it != clients->end() && it->second->prepared()) {
            return std::nullopt;
        }
    }
    return std::move(*profile);
}

// Takes no cache, so the file work runs without blocking other users of the cache;
// keep_profile_client locks it only for the insertion.
base::Result<SharedClient> build_prepared_profile_client(const settings::TlsProfile& profile,
                                                         const SharedClient& default_client) {
    auto built = build_client_with_shared_jar(client_options_from_profile(profile), *default_client);
    if (built) static_cast<void>((*built)->prepare());
    return built;
}

void keep_profile_client(ClientCacheCell& cache, const settings::TlsProfile& profile, SharedClient client) {
    cache.lock()->try_emplace(tls_cache_key(profile), std::move(client));
}

base::Result<SharedClient> cached_proxy_client_for_url(SettingsCell& settings, ClientCacheCell& cache,
                                                       std::string_view url) {
    auto profile = tls_profile_for_url(settings, url);
    if (!profile) return fail(std::move(profile.error()));
    // A profile's key contains at least three '|', so the empty key cannot collide with one. The
    // same profile has the same key for sends, however, so `cache` must not be the one that
    // cached_client_for_url uses, or the two kinds of client would mix.
    const std::string key = *profile ? tls_cache_key(**profile) : std::string();
    return cached(cache, key, [&] {
        return build_proxy_client(*profile ? client_options_from_profile(**profile) : ClientOptions{});
    });
}

void put_tls_profile(settings::AppSettings& settings, settings::TlsProfile profile) {
    // Removing first leaves one entry for this domain. `profile` is a copy of its own, so the view
    // of its domain stays valid during the erase, and it is moved from only afterwards.
    remove_tls_profile(settings, profile.domain);
    settings.tls_profiles.push_back(std::move(profile));
    std::stable_sort(settings.tls_profiles.begin(), settings.tls_profiles.end(),
                     [](const settings::TlsProfile& a, const settings::TlsProfile& b) { return a.domain < b.domain; });
}

void remove_tls_profile(settings::AppSettings& settings, std::string_view domain) {
    // `domain` must not point into the list itself, because the erase moves entries while it is
    // still comparing.
    std::erase_if(settings.tls_profiles, [domain](const settings::TlsProfile& p) { return p.domain == domain; });
}

}  // namespace kv::http
