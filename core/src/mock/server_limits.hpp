#pragma once
// The bounds of the mock server that both its listener (mock/server.cpp) and each connection
// (mock/connection.cpp) keep: the longest request head, the deadlines of reads and writes, and
// how many connections may be open at once.

#include <chrono>
#include <cstddef>

namespace kv::mock {

// Longest request head read; a longer one gets 431 and the connection closes.
inline constexpr std::size_t request_head_limit = 64 * 1024;

// Bounds on what one connection may hold of the server; the tests shorten the times.
struct MockServerLimits {
    // From the start of the wait for a request (the connection opened, or the last answer sent)
    // to its whole head; a connection idle or sending its head slowly for longer is closed.
    std::chrono::milliseconds head_timeout{30'000};
    // The longest pause in the bytes of a body read or an answer written.
    std::chrono::milliseconds transfer_timeout{30'000};
    // A body read or an answer written is given this long as a whole, and one second more for
    // every `min_transfer_rate` bytes it has moved: a client that trickles a few bytes now and
    // then cannot hold its connection, however short its pauses. (The 30 s that a request has
    // always had, at the least rate of other servers of this kind; a body of 32 MB then has hours,
    // and on 127.0.0.1 goes in well under a second.)
    std::chrono::milliseconds transfer_deadline{30'000};
    std::size_t min_transfer_rate = 500;
    // How long accepting pauses when the process has run out of descriptors.
    std::chrono::milliseconds accept_backoff{250};
    // Connections open at once. A new client past that many takes the place of the connection
    // idle longest (one waiting for a request, none in progress), which is closed; while none is
    // idle, new clients wait in the listen queue. 0: half the soft descriptor limit, from 16 to
    // 4,096.
    std::size_t max_connections = 0;
};

}  // namespace kv::mock
