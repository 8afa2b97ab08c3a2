#pragma once

#include <string>

namespace tolvar::linuxbackend {

// Syncs the directory that holds `path`, so that a new file's name reaches
// the disk with it: without this a crash can leave a synced file nameless.
// Throws PlatformError::posix(errno, failure) when the directory cannot be
// opened or synced.
void syncDirectoryOf(const std::string& path, const std::string& failure);

}  // namespace tolvar::linuxbackend
