/*
 * Creates a uniquely named directory on construction and deletes its tree on destruction.
 */
#include "fakes/TemporaryDirectory.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace tolvar::fakes {

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tolvar::fakes
