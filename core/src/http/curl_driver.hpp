#pragma once
// The curl driver: one thread per client that runs the client's libcurl multi handle, the
// transfers on it (one easy handle per hop, set up from an OutgoingRequest, reading the response
// head and body and streaming a body source), and a task's wait for its transfer, whose
// abandonment takes the transfer off at once. libcurl's headers stay in curl_driver.cpp.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "http/message.hpp"
#include "http/transport_error.hpp"

namespace kv::http {

class ClientTls;
class CurlDriver;
struct CurlTransfer;

// Whether a header of this name is among the headers, in any case of its letters.
bool has_header(const std::vector<Header>& headers, std::string_view name);

// A driver with its thread running, or null when libcurl gave no multi or share handle.
std::shared_ptr<CurlDriver> start_curl_driver();

// One hop on the driver: the easy handle for the request, with the driver's share handle (TLS
// sessions), the time left of the exchange as its time limit, `proxy` ("" for none) and `tls`
// for every TLS set-up; without Cookie handling, which the redirect loop does. A request that
// cannot go out fails as a building error ("invalid method", "invalid header", "cannot create a
// transfer", "cannot send the request body again"). `tls` outlives the transfer.
std::expected<std::shared_ptr<CurlTransfer>, TransportError> prepare_transfer(const std::shared_ptr<CurlDriver>& driver,
                                                                            const OutgoingRequest& request,
                                                                            std::chrono::nanoseconds remaining,
                                                                            const std::string& proxy, const ClientTls& tls);

// Hands the transfer to the driver and waits until it ends. Abandoning the wait (a cancelled
// await) has the driver take the transfer off and ends the wait at once.
base::Task<void> run_transfer(const std::shared_ptr<CurlDriver>& driver, std::shared_ptr<CurlTransfer> transfer);

// What an ended transfer gave: the last response head and the body (the response without its
// URL, which the redirect loop knows), and why it failed, if it did.
struct TransferEnd {
    HttpResponse response;
    std::optional<TransportError> failure;
};

// Takes the outcome out of a transfer that has ended.
TransferEnd take_transfer_end(CurlTransfer& transfer);

}  // namespace kv::http
