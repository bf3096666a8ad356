#pragma once
// The errors of a client's configuration ("http_config_error"), made here for every part that
// builds a client: its options, its TLS material and its proxy.

#include <string>
#include <string_view>
#include <utility>

#include "base/app_error.hpp"
#include "http/curl_library.hpp"  // client_build_error: a client that cannot be built or set up

namespace kv::http {

inline base::AppError config_error(std::string_view message) { return base::app_error_new("http_config_error", message); }
inline base::AppError config_error(std::string_view message, std::string detail) {
    return base::app_error_with_detail("http_config_error", message, std::move(detail));
}

}  // namespace kv::http
