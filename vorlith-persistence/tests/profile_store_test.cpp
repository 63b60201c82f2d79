// vorlith-tests: one thread
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/profile_store.hpp"

namespace {

using namespace vorlith_persistence::profile_store;
using namespace persist_test;
using StoreKind = ProfileStoreError::Kind;
using nlohmann::json;

class Documents : public ::testing::Test {
 protected:
  // The log is shared by the tests in this process, so lines left by an earlier test are thrown
  // away before they can be counted.
  void SetUp() override { CapturingLog::installed().take(); }
  // The layout below is built from this path, so the order of the two members matters.
  TempTree tree;
  ProfileLayout layout = ProfileLayout::primary(tree.data_root());
  fs::path root() const { return tree.data_root(); }
};

TEST_F(Documents, SavedFormIsPrettySortedWithoutFinalNewline) {
  // The keys are given in reverse order to show that the saved form sorts them. An empty array
  // stays on one line.
  json value = {{"b", 1}, {"a", json::array()}};
  ASSERT_TRUE(save_profile_json(layout, "canvas-state.json", value));
  EXPECT_EQ(read_file(root() / "canvas-state.json"), "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(mode_of(root() / "canvas-state.json"), 0600u);
  EXPECT_TRUE(names_with_prefix(root(), ".canvas-state.json.tmp.").empty());

  json nested = {{"s", "tab\there \x01 caf\xC3\xA9 /"}, {"f", 0.1}, {"o", json::object()}, {"l", {1, "x"}}};
  ASSERT_TRUE(save_profile_json(layout, "n.json", nested));
  EXPECT_EQ(read_file(root() / "n.json"),
            "{\n  \"f\": 0.1,\n  \"l\": [\n    1,\n    \"x\"\n  ],\n  \"o\": {},\n"
            "  \"s\": \"tab\\there \\u0001 caf\xC3\xA9 /\"\n}");
  // The outer result says whether loading worked and the inner one whether there is a document,
  // hence the two stars.
  EXPECT_EQ(**load_profile_json(layout, "n.json"), nested);
}

TEST_F(Documents, InvalidDocumentIsQuarantinedOnEveryLoad) {
  write_file(root() / "chat-history.json", "{x");
  auto loaded = load_profile_json(layout, "chat-history.json");
  ASSERT_TRUE(loaded);
  // An invalid document is not an error for the caller: the load succeeds and reports no document.
  EXPECT_FALSE(*loaded);
  auto copies = names_with_prefix(root(), "chat-history.json.corrupt.");
  ASSERT_EQ(copies.size(), 1u);
  // The suffix is a SHA-256 in hex, 64 digits long.
  EXPECT_EQ(copies[0].size(), std::string("chat-history.json.corrupt.").size() + 64);
  EXPECT_EQ(read_file(root() / copies[0]), "{x");
  EXPECT_EQ(mode_of(root() / copies[0]), 0600u);
  EXPECT_EQ(read_file(root() / "chat-history.json"), "{x") << "the rejected file stays in place";

  // Taking the lines also empties the log, so the count after the second load starts at zero
  // again.
  auto lines = CapturingLog::installed().take();
  ASSERT_EQ(lines.size(), 1u);
  // The part before the bar is the log target. Column 2 is the x that stands where a quoted key
  // should begin.
  EXPECT_EQ(lines[0],
            "vorlith_persistence::profile_store|[persistence] quarantined invalid profile JSON: "
            "key must be a string at line 1 column 2");

  // The same bytes give the same name again, with another warning.
  ASSERT_TRUE(load_profile_json(layout, "chat-history.json"));
  EXPECT_EQ(names_with_prefix(root(), "chat-history.json.corrupt.").size(), 1u);
  EXPECT_EQ(CapturingLog::installed().take().size(), 1u);
}

TEST_F(Documents, QuarantineNameIsTheSha256OfTheBytes) {
  ASSERT_TRUE(quarantine_invalid_json(layout, "flows/f.json", "abc"));
  EXPECT_TRUE(exists_nofollow(root() / "flows" /
                              "f.json.corrupt.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The last part of the path has to be a usable file name, and ".." is refused before anything is
  // written.
  EXPECT_EQ(quarantine_invalid_json(layout, "flows/..", "x").error().kind, StoreKind::InvalidDocumentName);

  // Copied from an open file, the same bytes get the same name.
  write_file(tree.base() / "source", "abc");
  vorlith_persistence::UniqueFd fd(::open((tree.base() / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ::lseek(fd.get(), 0, SEEK_END);
  // The descriptor stands at the end of the file, so a copy from the current position would be
  // empty and get a different name.
  auto copied = quarantine_invalid_file(layout, "flows/g.json", fd.get());
  ASSERT_TRUE(copied) << copied.error().describe();
  // The result is a path relative to the profile root, with the folder kept.
  EXPECT_EQ(*copied, "flows/g.json.corrupt.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(read_file(root() / *copied), "abc");
  EXPECT_EQ(mode_of(root() / *copied), 0600u);
}

TEST_F(Documents, StrictReadReportsParseWithoutQuarantine) {
  write_file(root() / "memory-policies.json", "{x");
  // Unlike the load, this read hands the parse error to the caller, with its position, and neither
  // copies the file nor logs.
  auto r = read_profile_json(layout, "memory-policies.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreKind::Parse);
  EXPECT_EQ(r.error().json->display(), "key must be a string at line 1 column 2");
  EXPECT_TRUE(names_with_prefix(root(), "memory-policies.json.corrupt.").empty());
  EXPECT_TRUE(CapturingLog::installed().take().empty());
}

TEST_F(Documents, WhatCountsAsInvalid) {
  // Whitespace around the value and a repeated key are accepted. Nesting may be 127 levels deep
  // but not 128. Text after the value, bytes that are not UTF-8 and an empty file are invalid.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {" \t\r\n{\"a\": 1} \n", true},
      {"{\"a\": 1, \"a\": 2}", true},
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
      {"{} x", false},
      {"\"\xFF\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(root() / "d.json", c.text);
    auto read = read_profile_json(layout, "d.json");
    // Both ways of reading must agree on what is valid but show it differently: the read fails
    // outright, while the load succeeds and holds nothing.
    EXPECT_EQ(read.has_value(), c.valid) << c.text.substr(0, 20);
    auto loaded = load_profile_json(layout, "d.json");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->has_value(), c.valid) << c.text.substr(0, 20);
  }
  write_file(root() / "dup.json", "{\"a\": 1, \"a\": 2}");
  EXPECT_EQ((**load_profile_json(layout, "dup.json"))["a"], 2) << "a repeated key keeps its last value";
}

TEST_F(Documents, SizeLimitOnLoadAndSave) {
  // The two quotes count towards the size, so the text is two characters short and the file has
  // exactly the limit.
  std::string exact = "\"" + std::string(kDocumentLimit - 2, 'x') + "\"";
  write_file(root() / "big.json", exact);
  ASSERT_TRUE(*load_profile_json(layout, "big.json"));

  // A trailing space keeps the JSON valid, so only the size can be the reason for refusal. A file
  // that is too large is an error and is not quarantined.
  write_file(root() / "big.json", exact + " ");
  auto over = load_profile_json(layout, "big.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, StoreKind::TooLarge);
  EXPECT_EQ(over.error().size, kDocumentLimit + 1);
  EXPECT_TRUE(names_with_prefix(root(), "big.json.corrupt.").empty());

  ASSERT_TRUE(save_profile_json(layout, "s.json", json{{"k", 1}}));
  // The size is measured on the serialized form, the text plus two quotes, and is checked before
  // the existing file is replaced.
  auto saved = save_profile_json(layout, "s.json", json(std::string(kDocumentLimit, 'y')));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreKind::TooLarge);
  EXPECT_EQ(saved.error().size, kDocumentLimit + 2);
  EXPECT_EQ(read_file(root() / "s.json"), "{\n  \"k\": 1\n}");
}

// A minimal typed document: one string field, with unknown keys rejected.
struct Setting {
  std::string name;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    // Built on the first call and then reused, so the returned reference stays valid.
    static const auto d = r::describe<Setting>("Setting", r::UnknownKeys::Reject, r::field("name", &Setting::name));
    return d;
  }
};

TEST_F(Documents, TypedDocumentThatDoesNotDecodeIsQuarantined) {
  write_file(root() / "config.json", "{\"name\": \"x\"}");
  EXPECT_EQ((*load_profile_record<Setting>(layout, "config.json"))->name, "x");

  write_file(root() / "config.json", "{\"name\": 5}");
  // The file is well-formed JSON, but the name is a number. A type that does not fit is treated
  // like broken syntax: no document, one copy and one warning.
  auto r = load_profile_record<Setting>(layout, "config.json");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(names_with_prefix(root(), "config.json.corrupt.").size(), 1u);
  auto lines = CapturingLog::installed().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("[persistence] quarantined invalid profile JSON: invalid type") != std::string::npos)
      << lines[0];
}

TEST(DocumentPaths, FlowIds) {
  // Ids take ASCII letters, digits, '-' and '_', with 128 as the longest length. Dots and slashes
  // are refused, so an id cannot change the folder or the extension.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(128, 'f'), true}, {"a-B_9", true}, {std::string(129, 'f'), false},
      {"a.b", false}, {"a/b", false}, {"", false}, {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto r = flow_document_path(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (r) {
      EXPECT_EQ(*r, "flows/" + c.id + ".json");
    } else {
      EXPECT_EQ(r.error().kind, StoreKind::InvalidDocumentName);
    }
  }
}

TEST(DocumentPaths, TemplateSlugs) {
  // Slugs are freer than flow ids: inner spaces and non-ASCII letters pass. Refused are a leading
  // dot, either slash, control characters and space at the ends, where the no-break space counts
  // as space too. The NUL case needs its explicit length, or the string would end before the NUL.
  struct Case {
    std::string slug;
    bool ok;
  } cases[] = {
      {"My template", true}, {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", true}, {std::string(128, 's'), true},
      {std::string(129, 's'), false}, {" lead", false}, {"trail ", false}, {"nbsp\xC2\xA0", false},
      {".hidden", false}, {"a/b", false}, {"a\\b", false}, {"tab\there", false}, {"del\x7F", false},
      {std::string("nul\0x", 5), false}, {"", false},
  };
  for (const auto& c : cases) {
    auto r = template_document_path(c.slug);
    EXPECT_EQ(r.has_value(), c.ok) << c.slug;
    // The check and the path function are separate entry points and must give the same answer for
    // each slug.
    EXPECT_EQ(is_valid_template_slug(c.slug), c.ok) << c.slug;
    if (r) {
      EXPECT_EQ(*r, "templates/" + c.slug + ".json");
    }
  }
}

}  // namespace
