#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace tolvar::platform {

// A serial queue: work posted to it runs one item at a time, in order.
using SerialQueue = asio::strand<asio::any_io_executor>;

}  // namespace tolvar::platform
