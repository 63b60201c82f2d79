// vorlith-tests: one thread
// Personas: the built-ins, persona files in a real data root, resolution
// with its fallback, and the catalogue.
#include "vorlith_agent/personas.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace personas = vorlith_agent::personas;
using personas::Persona;
using vorlith_core::types::AgentApiConfig;
using vorlith_core::types::AgentSkill;

// Gives each test its own temporary data root. The root is a setting of the whole process, so it
// is set before the test body and reset after it; persona files written through write() land where
// load_persona and list_personas look for them.
class Personas : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test goes on with the root unset.
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root_.path().string()));
    // Drops lines logged by earlier tests; otherwise the exact warning counts below would include
    // them.
    if (auto* log = vorlith_agent::testing::captured_log()) log->take();
  }
  // Runs before root_ is destroyed, so the process does not keep a root whose directory is gone.
  void TearDown() override { vorlith_persistence::profile::reset_process_data_root_for_tests(); }

  std::filesystem::path dir() const { return root_.path() / "personas"; }
  // Binary mode keeps the bytes as given, which the case with invalid UTF-8 needs. A second write
  // to the same id replaces the file, and the temporary stream is closed at the end of the
  // statement, before anything loads it.
  void write(const std::string& id, std::string_view toml) const {
    std::filesystem::create_directories(dir() / id);
    std::ofstream(dir() / id / "persona.toml", std::ios::binary) << toml;
  }
  // Gives "target: message" for each line at warning level, and an empty list if no log is being
  // captured.
  static std::vector<std::string> warnings() {
    std::vector<std::string> out;
    if (auto* log = vorlith_agent::testing::captured_log())
      for (auto& line : log->take())
        if (line.level == vorlith_core::log::Level::Warn) out.push_back(line.target + ": " + line.message);
    return out;
  }

  vorlith_testkit::TempDir root_{"vorlith-personas"};
};

// With an empty id the file takes its directory's name, so this one text can serve as alice,
// alpha, zeta or full.
constexpr std::string_view kAlice =
    "id = \"\"\nname = \"Alice\"\nrole = \"\"\nsystem_prompt_fragment = \"Be Alice.\"\nmemory_namespace = \"\"\n";

TEST_F(Personas, TheBuiltInsAreExactlyTheirThreeIds) {
  const Persona conductor = personas::builtin_orchestrate();
  EXPECT_EQ(conductor.name, "Orchestrate");
  EXPECT_EQ(conductor.role, "Conductor — manages coding agents, delegates all code work");
  EXPECT_EQ(conductor.memory_namespace, "persona:orchestrate");
  // Only the opening of the long prompt is compared, so later paragraphs can change without
  // touching this test.
  EXPECT_TRUE(conductor.system_prompt_fragment.starts_with(
      "You are RozoZozez in Conductor mode — the orchestrator of Vorlith, a canvas-based multi-agent development "
      "environment.\n\nYour role is to MANAGE coding agents, NOT to write code yourself."));
  EXPECT_TRUE(personas::builtin_devops().system_prompt_fragment.starts_with("You are RozoZozez in DevOps mode — "));
  EXPECT_TRUE(personas::builtin_full().system_prompt_fragment.starts_with(
      "You are RozoZozez, the workspace assistant for Vorlith — a canvas-based multi-agent development environment."));
  for (const auto* fragment : {&conductor.system_prompt_fragment}) {
    EXPECT_NE(fragment->find("- \"e2b\", \"E2B\", \"e2b-sandbox\", \"cloud sandbox\", \"云沙盒\" → agent_type: "
                             "\"e2b-sandbox\""),
              std::string::npos);
  }
  EXPECT_EQ(personas::builtin_by_id("devops"), personas::builtin_devops());
  // The lookup is exact: case is not folded, spaces are not trimmed, and an empty id finds
  // nothing.
  for (std::string_view other : {"Devops", " devops", "FULL", ""}) EXPECT_FALSE(personas::builtin_by_id(other)) << other;
}

TEST_F(Personas, AFileIsReadWithItsRules) {
  write("alice", kAlice);
  auto alice = personas::load_persona("alice");
  ASSERT_TRUE(alice) << alice.error();
  // Comparing the whole struct shows the defaults: the empty id becomes the directory name, the
  // empty namespace becomes "persona:" plus that id, the preset becomes "full", and the two
  // optional members stay unset.
  EXPECT_EQ(*alice, (Persona{.id = "alice",
                             .name = "Alice",
                             .role = "",
                             .policy_preset = "full",
                             .system_prompt_fragment = "Be Alice.",
                             .memory_namespace = "persona:alice",
                             .preferred_model = std::nullopt,
                             .avatar = std::nullopt}));

  // A name of one space passes, so the check for an empty name does not trim. A namespace that is
  // given is kept as written, and the unknown key extra is no error.
  write("bob", "id = \"bob\"\nname = \" \"\nrole = \"r\"\nsystem_prompt_fragment = \"x\"\nmemory_namespace = \"team:x\"\n"
               "policy_preset = \"custom\"\npreferred_model = \"m\"\navatar = \"a.png\"\nextra = 3\n");
  auto bob = personas::load_persona("bob");
  ASSERT_TRUE(bob) << bob.error();
  EXPECT_EQ(bob->name, " ");
  EXPECT_EQ(bob->policy_preset, "custom");
  EXPECT_EQ(bob->memory_namespace, "team:x");
  EXPECT_EQ(bob->preferred_model, "m");
  EXPECT_EQ(bob->avatar, "a.png");
}

TEST_F(Personas, BadFilesAnswerTheirErrorTexts) {
  const std::string base = (dir() / "p" / "persona.toml").string();
  struct Case {
    std::string_view toml;
    std::string expected_start;
  };
  // Each text breaks one rule for a persona in directory p. The duplicate name is checked up to
  // the path alone, as the rest of that message is the parser's wording. The byte 0xFF can never
  // occur in UTF-8, so that file fails as a read error before any parsing.
  const Case cases[] = {
      {"id = \"alice\"\nname = \"A\"\nrole = \"\"\nsystem_prompt_fragment = \"x\"\nmemory_namespace = \"\"\n",
       "persona id field alice does not match directory name p"},
      {"id = \"\"\nname = \"\"\nrole = \"\"\nsystem_prompt_fragment = \"x\"\nmemory_namespace = \"\"\n",
       "persona.name must not be empty"},
      {"id = \"\"\nname = \"A\"\nrole = \"\"\nsystem_prompt_fragment = \"\"\nmemory_namespace = \"\"\n",
       "persona.system_prompt_fragment must not be empty"},
      {"id = \"\"\nname = \"A\"\nrole = \"\"\nsystem_prompt_fragment = \"x\"\n",
       "parse " + base + ": missing field `memory_namespace`"},
      {"id = \"\"\nname = 3\nrole = \"\"\nsystem_prompt_fragment = \"x\"\nmemory_namespace = \"\"\n",
       "parse " + base + ": invalid type"},
      {"id = \"\"\nname = \"A\"\nname = \"B\"\nrole = \"\"\nsystem_prompt_fragment = \"x\"\nmemory_namespace = \"\"\n",
       "parse " + base + ": "},
      {"name = \"A\xFF\"\n", "read " + base + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write("p", c.toml);
    auto loaded = personas::load_persona("p");
    // Fatal, because error() may not be called on a result that holds a persona.
    ASSERT_FALSE(loaded) << c.expected_start;
    EXPECT_TRUE(loaded.error().starts_with(c.expected_start)) << loaded.error();
  }
  EXPECT_TRUE(personas::load_persona("missing").error().starts_with(
      "read " + (dir() / "missing" / "persona.toml").string() + ": No such file or directory"));
}

TEST_F(Personas, IdsThatAreNotOnePlainComponentNeverReachTheFileSystem) {
  // A persona file placed where "../x" would lead must not be read.
  std::filesystem::create_directories(root_.path() / "x");
  std::ofstream(root_.path() / "x" / "persona.toml") << kAlice;
  // The explicit length 3 keeps the zero byte inside the id; built from the bare literal, the view
  // would end after "a".
  for (std::string_view id : std::initializer_list<std::string_view>{"../x", "..", ".", "a/b", "", std::string_view("a\0b", 3)}) {
    auto loaded = personas::load_persona(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_TRUE(loaded.error().ends_with(": invalid persona id")) << loaded.error();
  }
  // An id of 129 plain letters is refused for its length; the text of the error is left open here.
  EXPECT_FALSE(personas::load_persona(std::string(129, 'a')));
}

TEST_F(Personas, ResolutionFallsBackToTheSkillWithOneWarning) {
  // This text is not valid TOML, so reading it would fail and log a warning. The empty warning
  // list below shows that a built-in id wins before the file system is asked.
  write("devops", "this is not read");
  AgentApiConfig config;
  config.persona_id = "devops";
  EXPECT_EQ(personas::resolve_persona(config), personas::builtin_devops());
  EXPECT_TRUE(warnings().empty());

  // The capital letter makes this no built-in id, so it is looked up as a file, fails, and the
  // configured skill decides.
  config.persona_id = "Devops";
  config.skill = AgentSkill::full;
  EXPECT_EQ(personas::resolve_persona(config), personas::builtin_full());
  const auto lines = warnings();
  // Fatal, since lines[0] would be out of range on an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vorlith_agent::chat: [chat] persona_id=Devops could not load (read " +
                          (dir() / "Devops" / "persona.toml").string() +
                          ": No such file or directory (os error 2)); falling back to skill=Full");

  // Without a persona id the skill chooses directly.
  config.persona_id.reset();
  config.skill = AgentSkill::orchestrate;
  EXPECT_EQ(personas::resolve_persona(config).id, "orchestrate");
  config.skill = AgentSkill::devops;
  EXPECT_EQ(personas::resolve_persona(config).id, "devops");
}

TEST_F(Personas, TheCatalogueListsBuiltInsThenParsedFilesById) {
  // zeta is written before alpha, so the expected order has to come from sorting by id. The file
  // named full is not listed beside the built-in of that id, and the unparsable file and the stray
  // text file are skipped without failing the list.
  write("zeta", kAlice);
  write("alpha", kAlice);
  write("full", kAlice);
  write("broken", "name = ");
  std::ofstream(dir() / "notes.txt") << "plain";
  std::vector<std::string> ids;
  for (const auto& persona : personas::list_personas()) ids.push_back(persona.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"orchestrate", "devops", "full", "alpha", "zeta"}));

  // Without a data root the built-ins are still listed and loaded, as they need no file; an id
  // that does need one reports the missing root.
  vorlith_persistence::profile::reset_process_data_root_for_tests();
  EXPECT_EQ(personas::list_personas().size(), 3u);
  EXPECT_EQ(personas::load_persona("alpha").error(), "Electron Host data root is not configured");
  EXPECT_EQ(personas::load_persona("full"), personas::builtin_full());
}

}  // namespace
