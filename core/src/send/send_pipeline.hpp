#pragma once
// One send from the edited request to its reply: the pre-request scripts and placeholder
// resolution as a job under a 10-second limit, the client of the URL's TLS profile, the exchange,
// the post-response scripts under the same limit, the captures, and the reply record with its
// JSON form. Failures of the scripts' own work and of the transport come back inside the reply
// (status 0); time-outs, crashed jobs, client and body-building errors are errors of the send.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "http/tls_profiles.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"
#include "script/script_records.hpp"
#include "send/send_request.hpp"
#include "vars/capture.hpp"
#include "vars/secret_store.hpp"

namespace kv::send {

// How long each script phase may run, from the moment its job starts running.
inline constexpr std::chrono::seconds script_time_limit{10};

// What the send command hands to the pipeline.
struct SendInput {
    std::optional<model::VariableMap> environment;
    model::Script collection_script;
    // With the collection's auth when it has none of its own.
    model::Request request;
    model::VariableMap collection_variables;
    model::VariableMap globals;
    model::StringMap runtime;
    // The canonical collection folder: relative multipart file paths count from here.
    std::filesystem::path root;
};

// The parts of the application a send uses.
struct SendServices {
    base::Runtime& runtime;
    http::SettingsCell& settings;
    http::ClientCacheCell& tls_client_cache;
    http::SharedClient default_client;
    // Where the pre-request side reads secrets (the desktop's credential store).
    std::shared_ptr<const vars::SecretStore> secrets;
};

struct SendResponseDto {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body's JSON string form, when made already for the scripts; written in place of
    // `body`'s own escape.
    std::string body_json;
    std::uint64_t body_size = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::vector<vars::CapturedValue> captured;
    script::ScriptReport script;
};

base::Task<base::Result<SendResponseDto>> run_request(const SendServices& services, SendInput input);

// The reply of a failed pre-request side: status 0, the error's text and code, its report.
SendResponseDto response_from_error(const base::AppError& error, script::ScriptReport report);
// The body bytes as text, each invalid UTF-8 sequence one U+FFFD; bytes that are valid text
// already are taken over as they are.
std::string response_body_text(std::string bytes);
// Whole milliseconds, capped at the largest 64-bit value.
std::uint64_t duration_ms(std::chrono::nanoseconds elapsed);
// Compact JSON: status, headers, body, bodySize, durationMs, error, errorCode, captured, script.
std::expected<std::string, std::string> serialize_send_response(const SendResponseDto& response);
// The same text, made in the buffer of the body's JSON string form when there is one.
std::expected<std::string, std::string> serialize_send_response(SendResponseDto&& response);

}  // namespace kv::send
