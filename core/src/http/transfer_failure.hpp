#pragma once
// Transfer classification: what a failed libcurl transfer left behind (its result code, its error
// text, the system's error, how far the response had come) sorted into a TransportError: its
// kind, whether it timed out or failed while connecting, and its causes. libcurl's headers stay
// in transfer_failure.cpp.

#include <string>

#include "http/transport_error.hpp"

namespace kv::http {

// What a failed transfer left behind.
struct TransferFailure {
    int curl_code = 0;        // libcurl's CURLcode
    std::string error_text;   // libcurl's error buffer, empty when it wrote nothing
    long os_errno = 0;        // the system's error behind it, 0 when none
    bool head_complete = false;
    int status = 0;           // the response's status, when its head was complete
    bool body_too_large = false;
};

// The failure as the client reports it: libcurl's text for the code first, then the detail (the
// error buffer, with the joined names of TLS alerts that say the peer rejected our certificate)
// with the system's I/O kind.
TransportError classify_transfer_failure(const TransferFailure& failure);

}  // namespace kv::http
