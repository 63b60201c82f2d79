#pragma once
#include <fmt/format.h>
#include <string>
#include <string_view>

// The process's logging facade. A back end (the host installs HostLogger) is
// installed once per process; until then records are dropped. Each record
// names its module as target, for example "vorlith_host::router".
namespace vorlith_core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs `backend` (which must live for the rest of the process) with the
// maximum level. Returns false, changing nothing, when one is installed.
bool install(Backend* backend, Level max_level);

Level max_level();
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  write(Level::Error, target, fmt::format(fmt, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  write(Level::Warn, target, fmt::format(fmt, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  write(Level::Info, target, fmt::format(fmt, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  if (static_cast<int>(Level::Debug) <= static_cast<int>(max_level()))
    write(Level::Debug, target, fmt::format(fmt, std::forward<Args>(args)...));
}

}  // namespace vorlith_core::log
