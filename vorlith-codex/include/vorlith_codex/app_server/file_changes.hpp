#pragma once
// The file changes an item proposes, kept until the approval request that
// names the item arrives. The approval names the item only by thread, turn
// and item id, and may only be granted for the exact patch the user is
// shown, so the reader keeps a normalized copy of each announced change
// (the context) in a small bounded cache. Nothing here fails: an invalid
// key or item gives nothing, and a context over the bounds is not kept.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlith_codex::app_server::file_changes {

inline constexpr std::size_t kFileChangeIdMaxBytes = 256;
inline constexpr std::size_t kFileChangesMax = 128;
inline constexpr std::size_t kFileChangeContextMaxBytes = 262'144;
inline constexpr std::size_t kFileChangeCacheMaxContexts = 32;
inline constexpr std::size_t kFileChangeCacheMaxBytes = 2'097'152;

struct FileChangeKey {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  auto operator<=>(const FileChangeKey&) const = default;
};

// params.threadId, params.turnId and the given item id, each a string of 1
// to 256 bytes.
std::optional<FileChangeKey> file_change_key(const nlohmann::json& params, const nlohmann::json& item_id);

// From {threadId, turnId, item}: the object
//   {"item":{"changes","id","status":"inProgress","type":"fileChange"},"threadId","turnId"}
// for an in-progress file-change item with 1 to 128 changes whose compact
// text is at most 262,144 bytes. Every other member is left out, so two
// announcements of the same change read alike.
std::optional<nlohmann::json> build_file_change_context(const nlohmann::json& value);

// The byte length of the value's compact JSON text.
std::size_t compact_json_len(const nlohmann::json& value);

// Owned by one connection's reader; no lock. At most 32 contexts and
// 2,097,152 bytes of their compact text.
class FileChangeCache {
 public:
  // Removes and returns the context stored under `key`.
  std::optional<nlohmann::json> forget(const FileChangeKey& key);
  // Stores the context in place of any stored under the same key, when the
  // bounds allow; otherwise drops it.
  void remember(FileChangeKey key, nlohmann::json context);
  // For "item/fileChange/requestApproval": removes and returns the context
  // of the item its params name (threadId, turnId, itemId).
  std::optional<nlohmann::json> take_for_approval(std::string_view method, const nlohmann::json& params);

  std::size_t size() const { return entries_.size(); }
  std::size_t total_bytes() const { return total_bytes_; }

 private:
  struct Entry {
    nlohmann::json context;
    // Measured once, when stored; removal subtracts the same figure.
    std::size_t bytes = 0;
  };
  std::map<FileChangeKey, Entry> entries_;
  std::size_t total_bytes_ = 0;
};

}  // namespace vorlith_codex::app_server::file_changes

namespace vorlith_codex::app_server {
using file_changes::build_file_change_context;
using file_changes::compact_json_len;
using file_changes::file_change_key;
using file_changes::FileChangeCache;
using file_changes::FileChangeKey;
}  // namespace vorlith_codex::app_server
