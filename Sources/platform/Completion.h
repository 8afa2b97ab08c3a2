#pragma once

#include <exception>
#include <functional>

namespace tolvar::platform {

// How every asynchronous platform operation reports back: called once, on any
// thread, with a null exception_ptr on success or the platform's error.
template <typename... Values>
using Completion = std::function<void(std::exception_ptr, Values...)>;

}  // namespace tolvar::platform
