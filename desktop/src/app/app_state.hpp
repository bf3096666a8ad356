#pragma once
// The one application state that every command receives: created once at start-up by
// build_app_state, registered with the shell, and never replaced. Each mutable part has its
// own lock.

#include <cstdint>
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
#include "model/environment_file_lock.hpp"
#include "model/request_file_lock.hpp"
#include "vars/keychain_secret_store.hpp"

namespace kv::app {

using SharedSettings = std::shared_ptr<base::Locked<settings::AppSettings>>;

// The order of settings.json writes. Each settings edit takes the next edit number under the
// settings lock; writes happen one at a time under write_lock (held across the file job, never
// a std::mutex), each writing the settings as they are then and recording the edit number they
// cover, so a write whose edit a later write already covered is skipped. The file therefore
// always ends with the last state, and no lock is held by the edits while the file is written.
struct SettingsWrites {
    // Advanced under the settings lock only.
    std::uint64_t edits = 0;
    base::AsyncMutex write_lock;
    // Guarded by write_lock: the last edit number that settings.json holds.
    std::uint64_t written = 0;
};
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
    SettingsWrites settings_writes;
    base::Locked<http::ClientCache> tls_client_cache;
    base::AsyncLocked<std::shared_ptr<mock::MockSession>> mock_session;
    // The watcher of the open collection; a default CollectionWatch is none.
    base::Locked<model::CollectionWatch> watcher_slot;
    // Whether an opened collection's folder is watched: not in a one-shot invoke, which ends with
    // its one reply and has no one to tell of a change. Set before the first command.
    bool watch_collections = true;
    // Whether the process ends with its one reply (a one-shot invoke): the memory a large reply
    // leaves free is then not given back to the system, since the process's end gives it back
    // whole. Set before the first command.
    bool ends_after_one_reply = false;
    // Guards no data: only one sync review or apply (of any workspace) runs at a time; the other
    // sync commands do not take it.
    base::AsyncMutex sync_lock;
    // Where sync keeps S3 secret keys: the desktop's credential store (tests put another here
    // before the first call).
    std::shared_ptr<vars::SecretStore> sync_secrets = std::make_shared<vars::KeychainSecretStore>();
    // Where the mock server reads the secrets of its templates and upstreams: the desktop's
    // credential store (tests put another here before the first call).
    std::shared_ptr<vars::SecretStore> mock_secrets = std::make_shared<vars::KeychainSecretStore>();
    base::Locked<http::CancelRegistry> cancel_registry;
    // Where the sends' pre-request side reads secrets (tests put another here first).
    std::shared_ptr<const vars::SecretStore> send_secrets = std::make_shared<vars::KeychainSecretStore>();
    // Serialises the writes of request files with the mock recorder.
    model::RequestFileLock request_file_lock;
    // Serialises the environment commands' changes of environment files.
    model::EnvironmentFileLock environment_file_lock;
};

}  // namespace kv::app
