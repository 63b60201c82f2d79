// The transcript files the working-directory stages look at.
#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_cli_agents/last_response.hpp"

namespace vorlith_cli_agents {
namespace {

using DirKey = std::pair<dev_t, ino_t>;

// `entered` holds the device and inode of directories already reached, shared through the whole
// recursion, so a link cycle ends and a directory reachable by two paths is walked once. A
// directory that cannot be opened adds nothing.
void collect_below(const std::string& dir, std::vector<std::string>& out, std::set<DirKey>& entered) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are copied out and the handle closed before descending, so a deep tree does not hold one
  // descriptor open per level.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  for (const auto& [name, type] : names) {
    std::string path = discovery::join_path(dir, name);
    // Only what may be a directory (links followed) is looked at further:
    // the listing's own type rules out plain files.
    struct stat st {};
    bool directory = false;
    if (type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN)
      directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (directory) {
      if (entered.emplace(st.st_dev, st.st_ino).second) collect_below(path, out, entered);
    } else if (discovery::file_extension(name) == "jsonl") {
      // The test is by name alone: a dangling link called a.jsonl lands here too, since its stat
      // fails.
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

void collect_jsonl_files(const std::string& dir, std::vector<std::string>& out) {
  std::set<DirKey> entered;
  struct stat st {};
  // c_str() would end at the NUL, so "/a\0b" would walk /a instead.
  if (dir.find('\0') != std::string::npos) return;
  // Without the root in the set, a link below leading back to it would list its files twice.
  if (::stat(dir.c_str(), &st) == 0) entered.emplace(st.st_dev, st.st_ino);
  collect_below(dir, out, entered);
}

std::optional<std::string> amp_thread_tree_uri(const nlohmann::json& thread) {
  auto object_member = [](const nlohmann::json* v, const char* key) -> const nlohmann::json* {
    // Passing null through lets the lookups nest; one missing level makes the whole chain null.
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  const nlohmann::json* trees = object_member(object_member(object_member(&thread, "env"), "initial"), "trees");
  if (!trees || !trees->is_array() || trees->empty()) return std::nullopt;
  const nlohmann::json* uri = object_member(&trees->front(), "uri");
  if (!uri || !uri->is_string()) return std::nullopt;
  std::string_view text = uri->get_ref<const std::string&>();
  constexpr std::string_view kScheme = "file://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  return std::string(text.substr(kScheme.size()));
}

}  // namespace vorlith_cli_agents
