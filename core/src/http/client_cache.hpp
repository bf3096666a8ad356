#pragma once
// Built HTTP clients kept by TLS profile, and the registry of sends in flight.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/client.hpp"

namespace kv::http {

// Keyed by "{domain}|{certificatePath}|{privateKeyPath}|{rootCaPath}" of the matching profile.
using ClientCache = std::unordered_map<std::string, SharedClient>;

// A one-shot cancel signal of one send: the first fire() delivers it, later ones do nothing.
class CancelSignal {
public:
    // True when this call delivered the signal.
    bool fire() { return !fired_.exchange(true); }
    bool fired() const { return fired_.load(); }

private:
    std::atomic<bool> fired_{false};
};

// Send id to the cancel signal of that send.
using CancelRegistry = std::unordered_map<std::string, std::shared_ptr<CancelSignal>>;

}  // namespace kv::http
