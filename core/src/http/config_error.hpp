#pragma once
// The errors of a client's configuration ("http_config_error"), made here for every part that
// builds a client: its options, its TLS material and its proxy.

#include <string>
#include <string_view>
#include <utility>

#include "base/app_error.hpp"

namespace kv::http {

inline base::AppError config_error(std::string_view message) { return base::app_error_new("http_config_error", message); }
inline base::AppError config_error(std::string_view message, std::string detail) {
    return base::app_error_with_detail("http_config_error", message, std::move(detail));
}
// A client that cannot be built or set up: its TLS material, trust store or transfer thread.
inline base::AppError client_build_error() {
    return config_error("cannot build HTTP client; check the network and TLS settings");
}

}  // namespace kv::http
