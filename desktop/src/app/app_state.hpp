#pragma once
// The one application state that every command receives: created once at start-up by
// build_app_state, registered with the shell, and never replaced. Each mutable part has its
// own lock.

#include <filesystem>
#include <memory>

#include "settings/settings.hpp"
#include "base/async_mutex.hpp"
#include "base/locked.hpp"
#include "http/client.hpp"
#include "http/client_cache.hpp"
#include "http/cookie_jar.hpp"
#include "mock/mock_session.hpp"
#include "model/collection_watch.hpp"
#include "model/request_file_lock.hpp"

namespace kv::app {

using SharedSettings = std::shared_ptr<base::Locked<settings::AppSettings>>;
using SharedClientCache = std::shared_ptr<base::Locked<http::ClientCache>>;

// The fields in the order in which build_app_state creates them.
struct AppState {
    // settings.json in the configuration folder; never changes.
    std::filesystem::path settings_path;
    // The client of sends whose URL matches no TLS profile.
    http::SharedClient default_client;
    http::SharedCookieJar cookie_jar;
    // Clients of the mock server's pass-through; a running mock session holds a second reference.
    SharedClientCache proxy_client_cache = std::make_shared<base::Locked<http::ClientCache>>();
    // A running mock session holds a second reference to look up TLS profiles.
    SharedSettings settings;
    base::Locked<http::ClientCache> tls_client_cache;
    base::AsyncLocked<std::shared_ptr<mock::MockSession>> mock_session;
    // The watcher of the open collection; a default CollectionWatch is none.
    base::Locked<model::CollectionWatch> watcher_slot;
    // Guards no data: only one sync review, apply or configuration runs at a time.
    base::AsyncMutex sync_lock;
    base::Locked<http::CancelRegistry> cancel_registry;
    // Serialises the writes of request files with the mock recorder.
    model::RequestFileLock request_file_lock;
};

}  // namespace kv::app
