/*
 * Turns one log call into one journal entry: each value becomes a NAME=value string, an iovec
 * describes each string, and a single call sends them together. No state is kept between calls.
 */
#include "platform/linux/journal/JournalLogSink.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <array>
#include <string>

namespace tolvar::linuxbackend::journal {

namespace {

std::string field(std::string_view name, std::string_view value) {
  std::string text(name);
  text += '=';
  text += value;
  return text;
}

// Points into the text without copying it, so the string must outlive the send and stay unchanged.
// The cast is needed because iovec, also used for reading, has a non-const base.
iovec vector(const std::string& text) {
  return {const_cast<char*>(text.data()), text.size()};
}

}  // namespace

void JournalLogSink::write(platform::LogLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view message) {
  // Any level other than error goes out as LOG_INFO.
  const int priority = level == platform::LogLevel::error ? LOG_ERR : LOG_INFO;
  // Sent as separate vectors, so a message may hold any bytes, line feeds included.
  const std::array<std::string, 5> fields = {
      field("MESSAGE", message),
      field("PRIORITY", std::to_string(priority)),
      field("SYSLOG_IDENTIFIER", "tolvar-audio-capture"),
      field("SUBSYSTEM", subsystem),
      field("CATEGORY", category),
  };
  std::array<iovec, fields.size()> vectors{};
  for (std::size_t i = 0; i < fields.size(); ++i) vectors[i] = vector(fields[i]);
  sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace tolvar::linuxbackend::journal
