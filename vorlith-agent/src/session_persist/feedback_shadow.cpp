#include <fcntl.h>

#include <string>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_agent::session_persist {

// The line is a mirror of a stored row for people reading the logs; the
// row is the record, so nothing here is worth a warning.
namespace feedback_shadow {

void append_line(std::string_view line) {
  auto dir = vorlith_persistence::profile::logs_dir();
  if (!dir) return;
  const auto file = *dir / "feedback.jsonl";
  vorlith_platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  // One append for the line and its end, so that lines written at the
  // same time by other tasks never run into each other.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  (void)vorlith_platform::write_all(fd.get(), buffer);
}

}  // namespace feedback_shadow

}  // namespace vorlith_agent::session_persist
