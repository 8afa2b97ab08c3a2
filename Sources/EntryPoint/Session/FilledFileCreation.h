#pragma once

#include <string>
#include <string_view>

namespace tolvar {

enum class FileCreation {
  // The file is there with all of its content.
  created,
  // The content found no room (a full disk, a size limit); nothing is left.
  noRoom,
  // Something is at the path already (a file, a symbolic link), or this
  // filesystem cannot link a file in; nothing is left.
  notLinked,
};

// Creates `path` holding `bytes` for a reader that may look at any moment:
// the file appears under its name with all of its content, never empty or in
// part. The content goes into a new file in the same directory that has no
// name yet (or, where the filesystem has no unnamed files, a hidden one),
// which is then linked under `path`. Never replaces anything.
FileCreation createFilledFile(const std::string& path, std::string_view bytes);

}  // namespace tolvar
