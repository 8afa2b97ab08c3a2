/*
 * Names the container type asked of an asset writer; M4A is the sole choice.
 */
#pragma once

namespace tolvar::platform {

enum class AssetFileType { appleM4A };

}  // namespace tolvar::platform
