// The TranscriptCache and the pass that fills it. The lock is held only to
// look an entry up and to store one, never while the file is read, so two
// passes over one file may overlap; the later store wins.
#include "vorlith_build/seams.hpp"
#include "jsonl/transcript_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::jsonl {
namespace {

struct CachedTranscript {
  TranscriptCacheEntry entry;
  std::uint64_t last_used = 0;
};

// Paths compare component by component, as the caller wrote them.
struct TranscriptMap {
  std::map<std::filesystem::path, CachedTranscript> entries;
  std::uint64_t clock = 0;
};

using TranscriptCache = vorlith_core::PoisonMutex<TranscriptMap>;

std::unique_ptr<TranscriptCache>& cache_slot() {
  static std::unique_ptr<TranscriptCache> cache = std::make_unique<TranscriptCache>();
  return cache;
}

TranscriptCache& transcript_cache() { return *cache_slot(); }

void store_entry(TranscriptMap& map, const std::filesystem::path& path, TranscriptCacheEntry entry) {
  auto& slot = map.entries[path];
  slot.entry = std::move(entry);
  slot.last_used = ++map.clock;
  if (map.entries.size() <= kTranscriptCacheCapacity) return;
  auto oldest = map.entries.begin();
  for (auto it = map.entries.begin(); it != map.entries.end(); ++it)
    if (it->second.last_used < oldest->second.last_used) oldest = it;
  map.entries.erase(oldest);
}

std::uint64_t& size_field(TranscriptCacheEntry& entry, detail::ReaderPair pair) {
  return pair == detail::ReaderPair::State ? entry.state_size : entry.reply_size;
}
std::uint64_t& offset_field(TranscriptCacheEntry& entry, detail::ReaderPair pair) {
  return pair == detail::ReaderPair::State ? entry.state_offset : entry.reply_offset;
}

std::string os_error(int error) { return vorlith_platform::describe_os_error({error, std::generic_category()}); }

}  // namespace

namespace detail {

std::expected<PassResult, PassFailure> incremental_pass(const std::filesystem::path& path, ReaderPair pair,
                                                        const PassHooks& hooks) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(PassFailure{PassFailure::Step::Stat, os_error(errno)});
  const auto size = static_cast<std::uint64_t>(info.st_size);

  PassResult result;
  result.size = size;
  TranscriptCacheEntry working;  // fresh: empty scan, offset 0, the other pair 0
  {
    auto guard = transcript_cache().lock();
    if (guard.poisoned()) return std::unexpected(PassFailure{PassFailure::Step::Lock, std::string(kPoisonedLockText)});
    auto found = guard->entries.find(path);
    if (found != guard->entries.end()) {
      auto& cached = found->second;
      if (size_field(cached.entry, pair) == size) {
        cached.last_used = ++guard->clock;
        result.scan = cached.entry.scan;
        result.hit = true;
        result.start_offset = offset_field(cached.entry, pair);
        return result;
      }
      if (offset_field(cached.entry, pair) > size) {
        if (hooks.on_shrunk) hooks.on_shrunk(offset_field(cached.entry, pair), size);
        guard->entries.erase(found);
      } else {
        working = cached.entry;
      }
    }
  }

  std::uint64_t offset = offset_field(working, pair);
  result.start_offset = offset;
  vorlith_platform::UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(PassFailure{PassFailure::Step::Open, os_error(errno)});
  if (offset != 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(PassFailure{PassFailure::Step::Seek, os_error(errno)});

  TranscriptScanState& scan = working.scan;
  // A line still being written (no "\n" yet) is left for the next pass:
  // the offset stored is the end of the last complete line.
  std::string partial;
  std::array<char, 8192> buffer;
  auto take_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return;
    ++result.lines;
    if (!vorlith_core::utf8::is_valid(line)) return;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) return;
    std::string_view type;
    if (record.is_object()) {
      auto member = record.find("type");
      if (member != record.end() && member->is_string()) type = member->get_ref<const std::string&>();
    }
    apply_transcript_record(type, record, scan);
    if (hooks.per_record) hooks.per_record(type, record, scan);
  };
  for (;;) {
    auto got = vorlith_platform::read_some(fd.get(), buffer);
    // A read error ends the pass where the last complete line ended.
    if (!got || *got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      if (partial.empty()) {
        take_line(chunk.substr(0, newline));
        offset += newline + 1;
      } else {
        const std::size_t earlier = partial.size();
        partial.append(chunk.substr(0, newline));
        take_line(partial);
        partial.clear();
        offset += earlier + newline + 1;
      }
      chunk.remove_prefix(newline + 1);
    }
  }
  fd.reset();

  size_field(working, pair) = size;
  offset_field(working, pair) = offset;
  result.scan = working.scan;
  {
    auto guard = transcript_cache().lock();
    if (!guard.poisoned()) store_entry(*guard, path, std::move(working));
  }
  return result;
}

}  // namespace detail

#ifdef VORLITH_TEST_SEAMS
void poison_transcript_cache_for_tests() {
  try {
    auto guard = transcript_cache().lock();
    throw std::runtime_error("poisoning the transcript cache");
  } catch (const std::runtime_error&) {
  }
}

namespace detail {
void reset_transcript_map_for_tests() { cache_slot() = std::make_unique<TranscriptCache>(); }
}  // namespace detail

std::optional<TranscriptCacheEntry> transcript_cache_entry_for_tests(const std::filesystem::path& path) {
  auto guard = transcript_cache().lock();
  auto found = guard->entries.find(path);
  if (found == guard->entries.end()) return std::nullopt;
  return found->second.entry;
}
#endif

}  // namespace vorlith_cli_agents::jsonl
