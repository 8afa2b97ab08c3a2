/*
 * The severity passed to the log sink with each entry.
 */
#pragma once

namespace tolvar::platform {

enum class LogLevel { info, error };

}  // namespace tolvar::platform
