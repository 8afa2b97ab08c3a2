#pragma once

namespace tolvar::platform {

// A window that a content filter may exclude. Nothing is ever excluded, so it carries nothing.
struct Window {};

}  // namespace tolvar::platform
