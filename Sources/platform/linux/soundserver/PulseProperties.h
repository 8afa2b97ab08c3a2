#pragma once

#include <pulse/proplist.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace tolvar::linuxbackend::soundserver {

// A property list for a new context or stream, e.g. {{PA_PROP_MEDIA_ROLE,
// "production"}}; libpulse copies it, so it may go once that is made.
class PulseProperties {
 public:
  PulseProperties(std::initializer_list<std::pair<const char*, std::string>> properties)
      : list_(pa_proplist_new(), pa_proplist_free) {
    for (const auto& [key, value] : properties) pa_proplist_sets(list_.get(), key, value.c_str());
  }

  pa_proplist* get() const { return list_.get(); }

 private:
  std::unique_ptr<pa_proplist, void (*)(pa_proplist*)> list_;
};

}  // namespace tolvar::linuxbackend::soundserver
