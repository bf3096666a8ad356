#pragma once
// One command call as the shell hands it to the command handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace kv::shell {

// A call's payload that is raw bytes rather than a JSON object of named arguments.
struct RawPayload {
    std::vector<std::uint8_t> bytes;
};

// The arguments keep every object's members in the order the sender wrote them, so that a
// structured value among them (a request's body) is stored and sent in that order.
using Payload = std::variant<nlohmann::ordered_json, RawPayload>;

// The reply channel of one call: a success and an error callback, each given compact JSON
// text. Only the first reply is delivered; the channel may be used from any thread. Copies share
// one channel. When given an unanswered text, a channel whose last copy goes without a reply
// delivers that text as an error reply (a JSON string), so that the caller is never left waiting.
class Responder {
public:
    using Callback = std::function<void(std::string json_text)>;

    Responder() = default;
    Responder(Callback on_ok, Callback on_error, std::string unanswered_text = {})
        : state_(std::make_shared<State>(std::move(on_ok), std::move(on_error), std::move(unanswered_text))) {}

    void ok(std::string result_json) const { deliver(true, std::move(result_json)); }
    void error(std::string error_json) const { deliver(false, std::move(error_json)); }
    // An error reply that is a plain JSON string holding text.
    void error_text(const std::string& text) const {
        error(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

private:
    struct State {
        State(Callback ok, Callback err, std::string unanswered)
            : on_ok(std::move(ok)), on_error(std::move(err)), unanswered_text(std::move(unanswered)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            if (unanswered_text.empty() || replied.exchange(true)) return;
            try {
                on_error(nlohmann::json(unanswered_text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            } catch (...) {
                // Nobody is left to tell.
            }
        }
        Callback on_ok;
        Callback on_error;
        std::string unanswered_text;
        std::atomic<bool> replied{false};
    };

    void deliver(bool ok, std::string text) const {
        if (!state_ || state_->replied.exchange(true)) return;
        (ok ? state_->on_ok : state_->on_error)(std::move(text));
    }

    std::shared_ptr<State> state_;
};

struct Call {
    std::string command;
    Payload payload = nlohmann::ordered_json::object();
    AppHandle app;
    Responder reply;
};

}  // namespace kv::shell
