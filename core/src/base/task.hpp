#pragma once
// The coroutine type of every asynchronous operation. Only the light awaitable header is
// pulled in here; the runtime, timers and completion machinery stay in runtime.cpp.

#include <boost/asio/awaitable.hpp>

namespace kv::base {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace kv::base
