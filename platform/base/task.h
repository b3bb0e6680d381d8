#pragma once
// The coroutine type of the whole system: every asynchronous operation is an
// Asio awaitable. Only this alias is pulled in, so the header stays cheap.

#include <boost/asio/awaitable.hpp>

namespace ostrane {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace ostrane
