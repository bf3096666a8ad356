#pragma once
// Documents served by target on 127.0.0.1 (an OpenAPI document for an import by address and its
// re-syncs): they can be changed while the server runs, and its answers held back until the test
// lets them go, so that a test acts while the program waits for its download. Header-only; shared
// by the test areas.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "support/http_servers.hpp"

namespace kv::test {

class HeldDocuments {
public:
    HeldDocuments()
        : server_([this](const TestRequest& request) {
              std::unique_lock lock(mutex_);
              ++waiting_;
              changed_.notify_all();
              changed_.wait(lock, [&] { return !held_; });
              --waiting_;
              auto it = documents_.find(request.target);
              if (it == documents_.end()) return TestResponse{404, {}, "missing"};
              return TestResponse{200, {{"Content-Type", "text/plain"}}, it->second};
          }) {}
    void set(const std::string& target, std::string text) {
        std::lock_guard lock(mutex_);
        documents_[target] = std::move(text);
    }
    // From now on every answer waits for release(); wait_for_request() returns once one does.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void wait_for_request() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    // The same, giving up after `limit`: whether a request waits.
    template <class Duration>
    bool wait_for_request(Duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::string url(const std::string& target) const { return server_.url(target); }
    std::size_t requests() const { return server_.requests().size(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
    std::map<std::string, std::string> documents_;
    TestServer server_;
};

}  // namespace kv::test
