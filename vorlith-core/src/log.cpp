/*
 * Passes log records to one process-wide backend, which stays in place once a non-null one is
 * installed. A write must pass the stored maximum level and then the backend's own enabled check;
 * otherwise it is dropped silently.
 */
#include "vorlith_core/log.hpp"

#include <atomic>

namespace vorlith_core::log {
namespace {
std::atomic<Backend*> g_backend{nullptr};
std::atomic<int> g_max_level{0};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool install(Backend* backend, Level max) {
  Backend* expected = nullptr;
  if (!g_backend.compare_exchange_strong(expected, backend, std::memory_order_acq_rel)) return false;
  // Stored after the backend, so a writer that sees this level also sees the backend.
  g_max_level.store(static_cast<int>(max), std::memory_order_release);
  return true;
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_acquire)); }

void write(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return;
  Backend* backend = g_backend.load(std::memory_order_acquire);
  if (backend == nullptr || !backend->enabled(level)) return;
  backend->log(Record{level, target, message});
}

}  // namespace vorlith_core::log
