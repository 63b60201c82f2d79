#pragma once
// Personas: the voice and standing instructions of a chat turn. Three are
// built in; a user adds more as personas/<id>/persona.toml below the
// process data root. Resolution for a turn never fails: a persona that does
// not load falls back to the built-in of the turn's skill.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/types/config.hpp"

namespace vorlith_agent::personas {

struct Persona {
  std::string id;
  std::string name;
  std::string role;
  // Descriptive only: a turn's tool policy follows its configured skill.
  std::string policy_preset;
  std::string system_prompt_fragment;
  std::string memory_namespace;
  std::optional<std::string> preferred_model;
  std::optional<std::string> avatar;
  bool operator==(const Persona&) const = default;
};

Persona builtin_orchestrate();
Persona builtin_devops();
Persona builtin_full();
// Exactly "orchestrate", "devops" or "full" (byte comparison).
std::optional<Persona> builtin_by_id(std::string_view id);
bool is_builtin_id(std::string_view id);

// <data root>/personas, or none before the data root is configured.
std::optional<std::filesystem::path> personas_dir();

// Reads and checks <directory>/<id>/persona.toml. A built-in id answers the
// built-in without reading anything. An id that is not one plain path
// component is refused before the file system is touched, since ids reach
// here from model tool calls.
std::expected<Persona, std::string> parse_persona_toml(const std::filesystem::path& directory, std::string_view id);
std::expected<Persona, std::string> load_persona(std::string_view id);
// The persona of a chat turn: the configured persona when it loads, else
// the built-in of the skill (with one Warn line).
Persona resolve_persona(const vorlith_core::types::AgentApiConfig& config);
// The built-ins, then the user personas that parse, ascending by id.
std::vector<Persona> list_personas();

// "Orchestrate", "Devops" or "Full", as log lines name a skill.
std::string_view skill_log_name(vorlith_core::types::AgentSkill skill);

}  // namespace vorlith_agent::personas
