/*
 * Supplies personas from two sources: three built into the program and user ones read from
 * persona.toml under the data root. A lookup tries the built-in ids first, then reads, parses and
 * checks the file in the directory named after the id, passing failures back as text. Resolving a
 * chat configuration wraps that lookup: a persona that can't be loaded is logged and replaced by
 * the built-in for the configured skill. Listing runs the same parser over each candidate
 * directory and leaves out what fails.
 */
#include "vorlith_agent/personas.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "personas/persona_prompts.hpp"
#include "platform/io.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_agent::personas {

namespace {

constexpr std::string_view kChatTarget = "vorlith_agent::chat";

// The id also serves as the policy preset and as the tail of the memory namespace, so "devops"
// gets preset "devops" and namespace "persona:devops". Changing a built-in id changes both.
Persona builtin(std::string_view id, std::string_view name, std::string_view role, std::string_view prompt) {
  return Persona{.id = std::string(id),
                 .name = std::string(name),
                 .role = std::string(role),
                 .policy_preset = std::string(id),
                 .system_prompt_fragment = std::string(prompt),
                 .memory_namespace = fmt::format("persona:{}", id),
                 .preferred_model = std::nullopt,
                 .avatar = std::nullopt};
}

// One plain path component: joined to the personas directory as it is, so
// "..", "." or a separator would read outside it.
bool is_plain_id(std::string_view id) {
  // Dots inside a longer id are fine: "v1.2" names one directory.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// An open or read failure carries the system's error text, while bad UTF-8 has a fixed message.
// The path is in neither, since parse_persona_toml puts it in front.
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(vorlith_platform::describe_os_error(std::error_code(errno, std::generic_category())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(vorlith_platform::describe_os_error(std::error_code(errno, std::generic_category())));
  }
  std::string bytes = std::move(text).str();
  if (!vorlith_core::utf8::is_valid(bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return bytes;
}

// The strings without a default must be present in the file, though some may be empty. A missing
// policy_preset leaves "full" in place.
struct PersonaFile {
  std::string id, name, role, system_prompt_fragment, memory_namespace;
  std::string policy_preset = "full";
  std::optional<std::string> preferred_model, avatar;
};

// A missing key and a key of another type give different messages, so the user can tell which one
// to correct.
std::expected<std::string, std::string> string_key(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (const auto* value = node->as_string()) return value->get();
  return std::unexpected(fmt::format("invalid type: expected a string for `{}`", key));
}

// Only an absent key counts as unset. `avatar = 3` is an error, so a mistyped value isn't silently
// dropped.
std::expected<std::optional<std::string>, std::string> optional_string_key(const toml::table& table,
                                                                          std::string_view key) {
  if (table.get(key) == nullptr) return std::optional<std::string>{};
  auto value = string_key(table, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<PersonaFile, std::string> read_persona_table(const std::string& text, const std::string& path) {
  toml::table table;
  // The parser throws on malformed text. Catching it here keeps syntax errors and field errors on
  // the same std::expected path for the caller.
  try {
    table = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return std::unexpected(
        fmt::format("{} at line {} column {}", error.description(), begin.line, begin.column));
  }
  PersonaFile file;
  // Keys are checked in this order and the first bad one ends the read, so one message names one
  // key even when several are missing.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &file.id},
                            {"name", &file.name},
                            {"role", &file.role},
                            {"system_prompt_fragment", &file.system_prompt_fragment},
                            {"memory_namespace", &file.memory_namespace}}) {
    auto value = string_key(table, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto preset = optional_string_key(table, "policy_preset");
  if (!preset) return std::unexpected(preset.error());
  if (*preset) file.policy_preset = std::move(**preset);
  auto model = optional_string_key(table, "preferred_model");
  if (!model) return std::unexpected(model.error());
  file.preferred_model = std::move(*model);
  auto avatar = optional_string_key(table, "avatar");
  if (!avatar) return std::unexpected(avatar.error());
  file.avatar = std::move(*avatar);
  return file;
}

}  // namespace

Persona builtin_orchestrate() {
  return builtin("orchestrate", "Orchestrate", "Conductor — manages coding agents, delegates all code work",
                 prompts::kConductor);
}

Persona builtin_devops() {
  return builtin("devops", "DevOps", "DevOps — config + git owner, delegates source edits", prompts::kDevops);
}

Persona builtin_full() { return builtin("full", "Full", "Full-access workspace assistant", prompts::kFull); }

// Keep these ids in step with builtin_by_id. list_personas uses this test to pass over directories
// for which parse_persona_toml would hand back a built-in.
bool is_builtin_id(std::string_view id) { return id == "orchestrate" || id == "devops" || id == "full"; }

std::optional<Persona> builtin_by_id(std::string_view id) {
  if (id == "orchestrate") return builtin_orchestrate();
  if (id == "devops") return builtin_devops();
  if (id == "full") return builtin_full();
  return std::nullopt;
}

// Only builds the path; the directory may not exist. Loading then fails with a read error, while
// listing shows the built-ins alone.
std::optional<std::filesystem::path> personas_dir() {
  auto root = vorlith_persistence::profile::process_data_root();
  if (!root) return std::nullopt;
  return *root / "personas";
}

std::expected<Persona, std::string> parse_persona_toml(const std::filesystem::path& directory, std::string_view id) {
  // Built-ins win over files: a user directory called "full" is never read.
  if (auto found = builtin_by_id(id)) return *found;
  // The path is formed before the id is checked because the error message shows it. Nothing is
  // opened until is_plain_id has passed, and that order must stay.
  const std::filesystem::path path = directory / std::string(id) / "persona.toml";
  if (!is_plain_id(id)) return std::unexpected(fmt::format("read {}: invalid persona id", path.string()));
  auto text = read_utf8(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto file = read_persona_table(*text, path.string());
  if (!file) return std::unexpected(fmt::format("parse {}: {}", path.string(), file.error()));
  // An empty id field is accepted and the directory name stands in for it. Otherwise the match is
  // exact: in directory "scout", `id = "Scout"` is rejected.
  if (!file->id.empty() && file->id != id) {
    return std::unexpected(fmt::format("persona id field {} does not match directory name {}", file->id, id));
  }
  Persona persona{.id = std::string(id),
                  .name = std::move(file->name),
                  .role = std::move(file->role),
                  .policy_preset = std::move(file->policy_preset),
                  .system_prompt_fragment = std::move(file->system_prompt_fragment),
                  .memory_namespace = std::move(file->memory_namespace),
                  .preferred_model = std::move(file->preferred_model),
                  .avatar = std::move(file->avatar)};
  // The key must be present but may be blank. For id "scout" it then becomes "persona:scout", the
  // same form the built-ins use.
  if (persona.memory_namespace.empty()) persona.memory_namespace = fmt::format("persona:{}", id);
  if (persona.name.empty()) return std::unexpected("persona.name must not be empty");
  if (persona.system_prompt_fragment.empty()) return std::unexpected("persona.system_prompt_fragment must not be empty");
  return persona;
}

std::expected<Persona, std::string> load_persona(std::string_view id) {
  // Looked up before the data root, so the built-ins load even when no root is configured.
  if (auto found = builtin_by_id(id)) return *found;
  auto directory = personas_dir();
  if (!directory) return std::unexpected("Electron Host data root is not configured");
  return parse_persona_toml(*directory, id);
}

std::string_view skill_log_name(vorlith_core::types::AgentSkill skill) {
  using vorlith_core::types::AgentSkill;
  switch (skill) {
    case AgentSkill::orchestrate:
      return "Orchestrate";
    case AgentSkill::devops:
      return "Devops";
    case AgentSkill::full:
      break;
  }
  return "Full";
}

Persona resolve_persona(const vorlith_core::types::AgentApiConfig& config) {
  using vorlith_core::types::AgentSkill;
  // A requested persona that fails to load doesn't fail the chat. The warning is the only sign
  // that the skill's built-in was used instead.
  if (config.persona_id) {
    auto loaded = load_persona(*config.persona_id);
    if (loaded) return std::move(*loaded);
    vorlith_core::log::warn(kChatTarget, "[chat] persona_id={} could not load ({}); falling back to skill={}",
                            *config.persona_id, loaded.error(), skill_log_name(config.skill));
  }
  switch (config.skill) {
    case AgentSkill::orchestrate:
      return builtin_orchestrate();
    case AgentSkill::devops:
      return builtin_devops();
    case AgentSkill::full:
      break;
  }
  return builtin_full();
}

std::vector<Persona> list_personas() {
  std::vector<Persona> catalogue{builtin_orchestrate(), builtin_devops(), builtin_full()};
  auto directory = personas_dir();
  if (!directory) return catalogue;
  std::error_code ec;
  std::filesystem::directory_iterator entries(*directory, ec);
  // A personas directory that is missing or can't be opened means no user personas, not an error.
  if (ec) return catalogue;
  std::vector<Persona> users;
  // An entry that cannot be read ends the listing, not the catalogue.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::string name = entries->path().filename().string();
    // A directory with a built-in's name would otherwise add that built-in to the list a second
    // time.
    if (!vorlith_core::utf8::is_valid(name) || is_builtin_id(name)) continue;
    // Failures are dropped without a message. This also filters out stray files: "notes.txt" has
    // no persona.toml beneath it, so reading it fails.
    if (auto persona = parse_persona_toml(*directory, name)) users.push_back(std::move(*persona));
  }
  // Directory order is unspecified, so sorting keeps the list steady between calls. The comparison
  // is by bytes, which puts "Zed" before "alpha". Built-ins stay in front because only the user
  // entries are sorted.
  std::stable_sort(users.begin(), users.end(), [](const Persona& a, const Persona& b) { return a.id < b.id; });
  catalogue.insert(catalogue.end(), std::make_move_iterator(users.begin()), std::make_move_iterator(users.end()));
  return catalogue;
}

}  // namespace vorlith_agent::personas
