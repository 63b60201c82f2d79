// Saved flows and templates driven through the built host against a real
// profile directory: documents, name rules, slugs, and the paged listings.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;
using testkit::TempDir;
namespace fs = std::filesystem;

using testkit::read_file;
using testkit::write_file;

// A host that has completed its handshake into a fresh profile.
using Host = testkit::ProfileHost;

// The refusal for parameters that decode but break a rule on ids, names, slugs, sizes or limits.
// Tests compare the whole object, so an extra or missing member fails them as well.
json refused(std::string_view operation) {
  return {{"code", "invalid_params"},
          {"message", "Profile persistence parameters are invalid"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

// The error for an accepted request that the stored files do not allow to finish. It is not
// retryable.
json failed(std::string_view operation) {
  return {{"code", "persistence_error"},
          {"message", "Profile persistence operation failed"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

// Expects a successful page: the items member must exist and each id must be a string. The order
// is kept, so the callers check sorting and content in one comparison.
std::vector<std::string> ids_of(const json& page) {
  std::vector<std::string> ids;
  for (const auto& item : page["items"]) ids.push_back(item["id"]);
  return ids;
}

// The same for template pages, whose entries sit under templates and are named by slug.
std::vector<std::string> slugs_of(const json& page) {
  std::vector<std::string> slugs;
  for (const auto& item : page["templates"]) slugs.push_back(item["slug"]);
  return slugs;
}

// Finds files by the start of their name, because the tests do not know what follows the prefix.
// Directory order is unspecified, so callers may use only the number of matches. The directory
// must exist, or the iterator throws.
std::vector<std::string> corrupt_copies(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(directory))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().filename());
  return found;
}

// ------------------------------------------------------------------ flows

TEST(Flows, SaveLoadReplaceAndDeleteThroughPrivateFiles) {
  Host h;
  // Loading or deleting something that was never saved is a success with a null result, even in a
  // fresh profile.
  EXPECT_EQ(h.call("persistence_flow_load", {{"id", "never-saved"}})["result"], nullptr);
  EXPECT_EQ(h.call("persistence_flow_delete", {{"id", "never-saved"}})["result"], nullptr);

  EXPECT_EQ(h.call("persistence_flow_save", {{"id", "f1"}, {"flow", {{"b", 1}, {"a", json::array()}}}})["result"],
            nullptr);
  std::string file = h.file("flows") + "/f1.json";
  // The stored form is pretty-printed with two spaces, has its keys sorted and ends without a
  // newline. An empty array stays on one line.
  EXPECT_EQ(read_file(file), "{\n  \"a\": [],\n  \"b\": 1\n}");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask removes the file type bits, so only the permissions are compared: the file is for its
  // owner alone, as is the directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(h.file("flows").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The positional form of the parameters. Dumping the result shows that the layout on disk does
  // not reach the caller.
  EXPECT_EQ(h.call("persistence_flow_load", json::array({"f1"}))["result"].dump(), R"({"a":[],"b":1})");

  // The positional form, and a second save replacing the first.
  EXPECT_EQ(h.call("persistence_flow_save", json::array({"f1", "second"}))["result"], nullptr);
  // A flow may be any JSON value, here a plain string in place of the earlier object.
  EXPECT_EQ(h.call("persistence_flow_load", {{"id", "f1"}})["result"], "second");

  EXPECT_EQ(h.call("persistence_flow_delete", {{"id", "f1"}})["result"], nullptr);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(h.call("persistence_flow_load", {{"id", "f1"}})["result"], nullptr);
}

// An id has 1 to 128 characters, and the accepted samples use only ASCII letters, digits,
// underscore and hyphen. Load and delete must refuse a bad id just as save does, because each of
// them turns the id into a file name.
TEST(Flows, IdRuleAppliesToEveryFlowMethod) {
  Host h;
  const std::string longest(128, 'z');
  for (std::string id : {std::string("a"), std::string("Ab_9-x"), longest}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.call("persistence_flow_save", {{"id", id}, {"flow", 1}})["result"], nullptr);
    EXPECT_EQ(h.call("persistence_flow_load", {{"id", id}})["result"], 1);
    EXPECT_EQ(h.call("persistence_flow_delete", {{"id", id}})["result"], nullptr);
  }
  // In order: empty, one character too long, a dot, a space, a letter outside ASCII, and a path
  // that would leave the directory.
  for (std::string id : {std::string(), longest + "z", std::string("a.b"), std::string("a b"),
                         std::string("caf\xc3\xa9"), std::string("../x")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h.call("persistence_flow_save", {{"id", id}, {"flow", 1}})["error"], refused("flow_save"));
    EXPECT_EQ(h.call("persistence_flow_load", {{"id", id}})["error"], refused("flow_load"));
    EXPECT_EQ(h.call("persistence_flow_delete", {{"id", id}})["error"], refused("flow_delete"));
  }
  // Covers both loops: the accepted ids were deleted again, and the refused saves left neither a
  // document nor a temporary file. The directory exists only because the first loop saved into it.
  EXPECT_TRUE(fs::is_empty(h.file("flows")));
}

// These requests have the wrong shape, so they get the contract error and not the family's
// refusal.
TEST(Flows, ParamsThatDoNotDecode) {
  Host h;
  struct Case {
    const char* method;
    json params;
  };
  // The cases cover missing and extra members, wrong types, null parameters and positional arrays
  // of the wrong length. A limit of -1 or 1.5 belongs here because it does not decode, whereas 0
  // and 65 decode and are refused by the value rule tested further down.
  const Case cases[] = {
      {"persistence_flow_save", {{"id", "a"}}},
      {"persistence_flow_save", {{"id", "a"}, {"flow", 1}, {"extra", 1}}},
      {"persistence_flow_save", json::array({"a"})},
      {"persistence_flow_load", {{"id", 7}}},
      {"persistence_flow_load", nullptr},
      {"persistence_flow_list_page", json::object()},
      {"persistence_flow_list_page", {{"limit", -1}}},
      {"persistence_flow_list_page", {{"limit", 1.5}}},
      {"persistence_flow_list_page", {{"after", 3}, {"limit", 2}}},
      {"persistence_flow_delete", json::array()},
      {"persistence_template_list_page", {{"after", nullptr}}},
      {"persistence_template_read", {{"slug", "a"}, {"id", "a"}}},
      {"persistence_template_save", {{"name", "a"}}},
      {"persistence_template_delete", json::array({"a", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(h.call(c.method, c.params)["error"], kContract);
  }
  // A repeated key is refused even though either value would decode.
  std::string id = testkit::random_uuid();
  // The frame is written by hand because a json object cannot hold the same key twice. The request
  // id is therefore made here, so that the answer can be matched to it.
  h.p.write_frame(R"({"v":3,"id":")" + id +
                  R"(","method":"persistence_flow_load","deadlineMs":10000,"params":{"id":"a","id":"b"}})");
  auto repeated = h.p.response_for(id);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->json["error"], kContract);
}

// Two limits of 1,048,576 bytes apply in turn. The compact text is checked first and gives a
// refusal; the pretty text to be stored is checked next and gives a persistence failure.
TEST(Flows, DocumentSizeIsBoundedCompactOnSaveAndPrettyOnDisk) {
  Host h;
  // Documents of a mebibyte take a sanitizer build on a loaded machine a
  // while to read and write: these calls wait a minute for their answers.
  const auto save = [&h](const json& flow) {
    return h.p.call("persistence_flow_save", {{"id", "big"}, {"flow", flow}}, 60'000);
  };
  // 1,048,574 letters and two quotes. A string looks the same in compact and pretty form, so the
  // file has this exact size too.
  std::string fits(1'048'576 - 2, 'x');  // the quotes make it exactly 1 MiB
  EXPECT_EQ(save(fits)["result"], nullptr);
  EXPECT_EQ(read_file(h.file("flows") + "/big.json").size(), 1'048'576u);
  EXPECT_EQ(save(fits + "x")["error"], refused("flow_save"));

  // Compact it fits; its stored pretty form does not: the old file stays.
  json wide = json::array();
  // Compact this is 250,000 digits, 249,999 commas and two brackets, 500,001 bytes.
  // Pretty-printed, each element has its own indented line, which gives 1,250,002 bytes and passes
  // the limit.
  for (int i = 0; i < 250'000; ++i) wide.push_back(1);
  EXPECT_EQ(save(wide)["error"], failed("flow_save"));
  // The size is still that of the earlier string, so the failed save did not touch the stored
  // file.
  EXPECT_EQ(read_file(h.file("flows") + "/big.json").size(), 1'048'576u);
}

// Ids are compared without their extension. As file names a-1.json would come before a.json, since
// a hyphen sorts below a dot, but as ids a comes before a-1. Capitals come before small letters,
// so B is first. The cursor a0 used at the end sorts after a-1 and before b, which leaves b and c.
TEST(Flows, PagesFollowTheCursorInByteOrder) {
  Host h;
  for (std::string id : {"c", "a", "b", "B", "a-1"})
    ASSERT_EQ(h.call("persistence_flow_save", {{"id", id}, {"flow", {{"n", id}}}})["ok"], true);

  // nextCursor repeats the last id of the page, and after excludes the id it names, so passing it
  // on neither repeats nor loses a flow.
  auto first = h.call("persistence_flow_list_page", {{"limit", 2}})["result"];
  EXPECT_EQ(first.dump(), R"({"items":[{"flow":{"n":"B"},"id":"B"},{"flow":{"n":"a"},"id":"a"}],"nextCursor":"a"})");
  auto second = h.call("persistence_flow_list_page", {{"after", "a"}, {"limit", 2}})["result"];
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{"a-1", "b"}));
  EXPECT_EQ(second["nextCursor"], "b");
  // Positional parameters put the cursor first and the limit second.
  auto last = h.call("persistence_flow_list_page", json::array({"b", 2}))["result"];
  EXPECT_EQ(ids_of(last), (std::vector<std::string>{"c"}));
  EXPECT_EQ(last["nextCursor"], nullptr);
  // Exactly as many flows as the limit: no further page is announced.
  auto whole = h.call("persistence_flow_list_page", {{"after", nullptr}, {"limit", 5}})["result"];
  // The null cursor means the start of the listing, the same as leaving it out.
  EXPECT_EQ(whole["items"].size(), 5u);
  EXPECT_EQ(whole["nextCursor"], nullptr);
  // A cursor need not name an existing flow.
  EXPECT_EQ(ids_of(h.call("persistence_flow_list_page", {{"after", "a0"}, {"limit", 64}})["result"]),
            (std::vector<std::string>{"b", "c"}));
}

TEST(Flows, ListingRulesOnLimitAndCursor) {
  Host h;
  // The limit runs from 1 to 64, and a cursor must follow the id rule. The empty string is
  // refused: it does not stand for the start of the listing as null does.
  for (json params : {json{{"limit", 0}}, json{{"limit", 65}}, json{{"after", "a.b"}, {"limit", 1}},
                      json{{"after", ""}, {"limit", 1}}}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(h.call("persistence_flow_list_page", params)["error"], refused("flow_list_page"));
  }
  // The highest limit is accepted, and a profile without any saved flow gives an empty page and no
  // error.
  EXPECT_EQ(h.call("persistence_flow_list_page", {{"limit", 64}})["result"].dump(),
            R"({"items":[],"nextCursor":null})");
}

// The two flows together hold 1,100,000 letters, over the 1,048,576 bytes a page may carry. The
// page ends early, below its limit of two, and its cursor lets the next request fetch the flow
// that did not fit.
TEST(Flows, PageStopsBeforeItsFlowsPassOneMebibyte) {
  Host h;
  ASSERT_EQ(h.call("persistence_flow_save", {{"id", "a"}, {"flow", std::string(900'000, 'a')}})["ok"], true);
  ASSERT_EQ(h.call("persistence_flow_save", {{"id", "b"}, {"flow", std::string(200'000, 'b')}})["ok"], true);
  auto first = h.call("persistence_flow_list_page", {{"limit", 2}})["result"];
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"a"}));
  EXPECT_EQ(first["nextCursor"], "a");
  auto next = h.call("persistence_flow_list_page", {{"after", "a"}, {"limit", 2}})["result"];
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"b"}));
  EXPECT_EQ(next["nextCursor"], nullptr);
}

// A page counts the documents it examines, not those it returns. With a limit of 2 it looks at a
// and the broken b, returns only a, and gives b as the cursor. If the cursor stayed at a, the next
// page would meet b again.
TEST(Flows, CorruptFlowIsQuarantinedOnLoadAndListingButStillMovesTheCursor) {
  Host h;
  ASSERT_EQ(h.call("persistence_flow_save", {{"id", "a"}, {"flow", 1}})["ok"], true);
  ASSERT_EQ(h.call("persistence_flow_save", {{"id", "c"}, {"flow", 3}})["ok"], true);
  // Written directly to disk, since a save through the host could not produce invalid JSON.
  write_file(h.file("flows") + "/b.json", "{broken");

  auto first = h.call("persistence_flow_list_page", {{"limit", 2}})["result"];
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"a"}));
  EXPECT_EQ(first["nextCursor"], "b");
  // Quarantine makes a copy: one new file appears and the original keeps its name and contents.
  EXPECT_EQ(corrupt_copies(h.file("flows"), "b.json.corrupt.").size(), 1u);
  EXPECT_EQ(read_file(h.file("flows") + "/b.json"), "{broken");
  // The warning comes over another stream than the response, so the test waits for it instead of
  // reading it at once.
  EXPECT_TRUE(h.p.wait_for_stderr("[WARN] [persistence] quarantined invalid profile JSON:"));

  // The quarantine copy is never listed.
  auto next = h.call("persistence_flow_list_page", {{"after", "b"}, {"limit", 2}})["result"];
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"c"}));
  // Loading a broken flow gives null, the same answer as for a flow that does not exist. Templates
  // differ: a direct read of a broken one fails.
  EXPECT_EQ(h.call("persistence_flow_load", {{"id", "b"}})["result"], nullptr);
}

// The file is valid JSON of 1,048,578 bytes, the quotes taking it two past the limit. Unlike a
// broken document it is not passed over: both the page and the direct load fail.
TEST(Flows, OversizedStoredFlowFailsThePage) {
  Host h;
  write_file(h.file("flows") + "/a.json", "\"" + std::string(1'048'576, 'x') + "\"");
  EXPECT_EQ(h.call("persistence_flow_list_page", {{"limit", 2}})["error"], failed("flow_list_page"));
  EXPECT_EQ(h.call("persistence_flow_load", {{"id", "a"}})["error"], failed("flow_load"));
}

// ------------------------------------------------------- directory scans

TEST(Listings, OnlyJsonDocumentsWithAValidStemAreListed) {
  Host h;
  for (const std::string& dir : {h.file("flows"), h.file("templates")}) {
    // The same names go into both directories. Neither listing takes an empty stem, a capital
    // extension, a file that does not end in .json, a name that is not UTF-8 or a leading dot. A
    // dot or space inside the stem is allowed for templates but not for flows.
    for (std::string name : {".json", "X.JSON", "k.json.bak", "bad\xff.json", "a.b.json", "a b.json", "ok.json",
                             ".hidden.json", "-x.json", "sub.json.tmp.1.2"})
      write_file(dir + "/" + name, "{}");
  }
  EXPECT_EQ(ids_of(h.call("persistence_flow_list_page", {{"limit", 64}})["result"]),
            (std::vector<std::string>{"-x", "ok"}));
  // Byte order again: the hyphen sorts before the letters, and a space before a dot.
  EXPECT_EQ(slugs_of(h.call("persistence_template_list_page", {{"limit", 64}})["result"]),
            (std::vector<std::string>{"-x", "a b", "a.b", "ok"}));
}

// The limit applies to directory entries of any kind, not only to documents: 4,095 text files and
// one flow make exactly 4,096, which still works.
TEST(Listings, AtMost4096EntriesAreExamined) {
  Host h;
  fs::create_directories(h.file("flows"));
  for (int i = 0; i < 4'095; ++i) write_file(h.file("flows") + "/note-" + std::to_string(i) + ".txt", "");
  write_file(h.file("flows") + "/z.json", "1");
  auto full = h.call("persistence_flow_list_page", {{"limit", 1}})["result"];
  EXPECT_EQ(ids_of(full), (std::vector<std::string>{"z"}));
  // Temporaries a killed writer left behind are not entries of the listing.
  // The writer is a process that has ended (the host's own neighbours in pid
  // order, such as its native execution service, may be alive).
  pid_t ended = ::fork();
  // The child leaves through _exit so that it does not run the exit handlers or flush the buffers
  // it inherited from the test program.
  if (ended == 0) ::_exit(0);
  // Also catches a failed fork, whose -1 would otherwise end up in the file names below. After the
  // wait that follows, the pid belongs to no running child.
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // Counted as entries, these sixteen would take the directory to 4,112 and fail the page.
  for (int i = 0; i < 16; ++i)
    write_file(h.file("flows") + "/.z.json.tmp." + std::to_string(ended) + "." + std::to_string(i), "{");
  EXPECT_EQ(ids_of(h.call("persistence_flow_list_page", {{"limit", 1}})["result"]), (std::vector<std::string>{"z"}));
  // The entry number 4,097. The page fails outright, because a listing cut short could leave out
  // flows without anyone noticing.
  write_file(h.file("flows") + "/one-too-many", "");
  EXPECT_EQ(h.call("persistence_flow_list_page", {{"limit", 1}})["error"], failed("flow_list_page"));
}

// A page fails only if it has to look at the bad entry. With b in between, a page of one stops at
// a and succeeds, while a page of two reaches b and fails.
TEST(Listings, NonRegularDocumentFailsEveryPageThatReachesIt) {
  Host h;
  ASSERT_EQ(h.call("persistence_template_save", {{"name", "a"}, {"value", {{"name", "a"}}}})["result"], "a");
  ASSERT_EQ(h.call("persistence_template_save", {{"name", "c"}, {"value", {{"name", "c"}}}})["result"], "c");
  // A directory that carries the name of a document.
  fs::create_directories(h.file("templates") + "/b.json");
  EXPECT_EQ(h.call("persistence_template_list_page", {{"limit", 1}})["result"]["templates"].size(), 1u);
  EXPECT_EQ(h.call("persistence_template_list_page", {{"limit", 2}})["error"], failed("template_list_page"));
  fs::remove(h.file("templates") + "/b.json");
  // The link points to a valid template in the same directory and is refused all the same, by the
  // listing and by a direct read.
  fs::create_symlink(h.file("templates") + "/a.json", h.file("templates") + "/b.json");
  EXPECT_EQ(h.call("persistence_template_list_page", {{"after", "a"}, {"limit", 2}})["error"],
            failed("template_list_page"));
  EXPECT_EQ(h.call("persistence_template_read", {{"slug", "b"}})["error"], failed("template_read"));
}

TEST(Listings, LinkedCollectionDirectoryIsNotFollowed) {
  Host h;
  TempDir elsewhere;
  write_file(elsewhere.path() + "/outside.json", "{}");
  // The link can take this name because a fresh profile has no flows directory yet.
  fs::create_directory_symlink(elsewhere.path(), h.file("flows"));
  EXPECT_EQ(h.call("persistence_flow_list_page", {{"limit", 4}})["error"], failed("flow_list_page"));
  EXPECT_EQ(h.call("persistence_flow_save", {{"id", "x"}, {"flow", 1}})["error"], failed("flow_save"));
  // The save must not have written through the link either.
  EXPECT_FALSE(fs::exists(elsewhere.path() + "/x.json"));
}

// -------------------------------------------------------------- templates

TEST(Templates, SlugsAreDerivedFromNames) {
  Host h;
  struct Case {
    std::string name;
    std::string slug;
  };
  // Letters, digits, underscores and hyphens are kept in lower case, and a run of anything else
  // becomes one hyphen. Hyphens at the ends go, and an empty result becomes "template". The limit
  // is 64 bytes: 63 letters and a two-byte character make 65, and cutting inside the character is
  // not allowed, so 63 remain. Some literals are split in two because a hex escape would otherwise
  // swallow the letters after it.
  const Case cases[] = {
      {"My Template", "my-template"},
      {"Hello, World!", "hello-world"},
      {"a__b--c", "a__b--c"},
      {"!!!", "template"},
      {"\xc3\x84" "BC", "\xc3\xa4" "bc"},                        // capital A with diaeresis
      {"\xc4\xb0x", "i\xcc\x87x"},                              // capital I with dot: two characters
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},                   // sigma maps the same everywhere
      {"a- b", "a--b"},                                         // a written hyphen is no separator
      {"x  y", "x-y"},
      {"x\xe2\x80\x94y", "x-y"},                                // an em dash separates
      {"\xd9\xa3 v2", "\xd9\xa3-v2"},                           // non-ASCII digits are kept
      {std::string(70, 'Q'), std::string(64, 'q')},
      {std::string(70, '-'), "template"},
      {std::string(63, 'a') + "\xc3\xa4", std::string(63, 'a')},  // cut at a character boundary
      {std::string(63, 'a') + " b", std::string(63, 'a')},       // hyphen at the cut removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call("persistence_template_save", {{"name", c.name}, {"value", {{"name", c.name}}}});
    // The result is the slug actually used, which is also the stem of the file.
    ASSERT_EQ(r["result"], c.slug) << r.dump();
    EXPECT_TRUE(fs::exists(h.file("templates") + "/" + c.slug + ".json"));
    // Several names share a slug, such as "x  y" and the one with the em dash. Without this delete
    // the later one would be given a numbered slug.
    EXPECT_EQ(h.call("persistence_template_delete", {{"slug", c.slug}})["result"], nullptr);
  }
}

// A name has 1 to 256 characters, no white space at either end and no control characters. The
// second sample ends in a no-break space, so the rule on white space reaches beyond ASCII.
TEST(Templates, NameRuleAndDocumentSize) {
  Host h;
  for (std::string name : {std::string(), std::string(" lead"), std::string("trail\xc2\xa0"), std::string("tab\there"),
                           std::string("del\x7f"), std::string(257, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.call("persistence_template_save", {{"name", name}, {"value", 1}})["error"], refused("template_save"));
  }
  // The longest name is accepted although its slug is cut to 64 characters.
  EXPECT_EQ(h.call("persistence_template_save", {{"name", std::string(256, 'n')}, {"value", 1}})["result"],
            std::string(64, 'n'));
  // With its two quotes the document is 1,048,577 bytes, one too many.
  EXPECT_EQ(h.call("persistence_template_save", {{"name", "big"}, {"value", std::string(1'048'575, 'x')}})["error"],
            refused("template_save"));
}

// A save tries the plain slug first. If that file exists, the name stored inside it decides: the
// same name is replaced, and another name moves on to the next number.
TEST(Templates, SameNameReplacesAndOtherNamesTakeTheNextFreeSlug) {
  Host h;
  EXPECT_EQ(h.call("persistence_template_save", {{"name", "Plan"}, {"value", {{"name", "Plan"}, {"v", 1}}}})["result"],
            "plan");
  // The names differ only in case. They lead to the same slug, but the comparison is exact, so
  // this is another template.
  EXPECT_EQ(h.call("persistence_template_save", {{"name", "plan"}, {"value", {{"name", "plan"}}}})["result"], "plan-2");
  // The first template is found again under its own name, and plan-2 is left alone.
  EXPECT_EQ(h.call("persistence_template_save", json::array({"Plan", {{"name", "Plan"}, {"v", 2}}}))["result"], "plan");
  EXPECT_EQ(h.call("persistence_template_read", {{"slug", "plan"}})["result"], (json{{"name", "Plan"}, {"v", 2}}));

  // Without a stored name nothing can be recognised as the same template.
  EXPECT_EQ(h.call("persistence_template_save", {{"name", "Notes"}, {"value", json::array({1})}})["result"], "notes");
  // The stored document is an array and has no name, so even the same request takes a new slug.
  EXPECT_EQ(h.call("persistence_template_save", {{"name", "Notes"}, {"value", json::array({2})}})["result"],
            "notes-2");
  auto page = h.call("persistence_template_list_page", {{"limit", 10}})["result"];
  // A document without a name is listed under its slug, and a missing createdAt is reported as 0.
  EXPECT_EQ(page.dump(),
            R"({"nextCursor":null,"templates":[)"
            R"({"createdAt":0,"name":"notes","slug":"notes"},{"createdAt":0,"name":"notes-2","slug":"notes-2"},)"
            R"({"createdAt":0,"name":"Plan","slug":"plan"},{"createdAt":0,"name":"plan","slug":"plan-2"}]})");

  // A candidate that does not parse stops the save rather than being
  // overwritten.
  write_file(h.file("templates") + "/draft.json", "{oops");
  // The host cannot tell whose template the broken file is, so it neither replaces it nor moves on
  // to draft-2.
  EXPECT_EQ(h.call("persistence_template_save", {{"name", "Draft"}, {"value", 1}})["error"], failed("template_save"));
  EXPECT_EQ(read_file(h.file("templates") + "/draft.json"), "{oops");
}

// The files are written directly, so each slug is simply the file name and the documents can hold
// values of any type.
TEST(Templates, ListingReportsNameAndCreatedAt) {
  Host h;
  struct Case {
    std::string slug;
    json value;
    json name;
    json created_at;
  };
  // createdAt is passed on only if it is an integer that fits 64 signed bits, negative ones
  // included. 9,223,372,036,854,775,807 is the largest such number and is kept; one more gives 0,
  // as text and fractions do. A name that is not a string, or a document that is not an object,
  // falls back to the slug.
  const Case cases[] = {
      {"t01", {{"name", "Daily"}, {"createdAt", 1'700'000'000'123}}, "Daily", 1'700'000'000'123},
      {"t02", {{"name", "Text"}, {"createdAt", "2024-01-01"}}, "Text", 0},
      {"t03", {{"name", "Fraction"}, {"createdAt", 1.5}}, "Fraction", 0},
      {"t04", {{"name", "Huge"}, {"createdAt", 9'223'372'036'854'775'808ull}}, "Huge", 0},
      {"t05", {{"name", "Max"}, {"createdAt", 9'223'372'036'854'775'807ll}}, "Max", 9'223'372'036'854'775'807ll},
      {"t06", {{"name", "Before"}, {"createdAt", -5}}, "Before", -5},
      {"t07", {{"name", 12}}, "t07", 0},
      {"t08", json::array({1, 2}), "t08", 0},
  };
  for (const auto& c : cases) write_file(h.file("templates") + "/" + c.slug + ".json", c.value.dump());
  auto page = h.call("persistence_template_list_page", {{"limit", 64}})["result"];
  // Must stop the test on a mismatch, because the loop below indexes the page by the positions of
  // the table.
  ASSERT_EQ(page["templates"].size(), std::size(cases)) << page.dump();
  // The slugs t01 to t08 are already in byte order, so the page and the table line up. New cases
  // must keep that order.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].slug);
    EXPECT_EQ(page["templates"][i], (json{{"name", cases[i].name}, {"slug", cases[i].slug},
                                           {"createdAt", cases[i].created_at}}));
  }
}

TEST(Templates, ListingSkipsWhatItCannotShowAndPagesOn) {
  Host h;
  write_file(h.file("templates") + "/a.json", R"({"name":"A"})");
  write_file(h.file("templates") + "/b.json", "{not json");
  // The name is a string but breaks the name rule, so the entry is skipped. A name of another
  // type, as in the test above, is replaced by the slug instead.
  write_file(h.file("templates") + "/c.json", R"({"name":" padded"})");
  write_file(h.file("templates") + "/d.json", R"({"name":"D"})");
  write_file(h.file("templates") + "/e.json", R"({"name":"E"})");

  // The page of three examines a, b and c and can show only a. The cursor still moves to c, so a
  // caller must go by nextCursor and not by the number of templates returned.
  auto first = h.call("persistence_template_list_page", {{"limit", 3}})["result"];
  EXPECT_EQ(slugs_of(first), (std::vector<std::string>{"a"}));
  EXPECT_EQ(first["nextCursor"], "c");
  // An unparsable template is skipped by the listing and left in place,
  // but a direct read reports it.
  EXPECT_TRUE(corrupt_copies(h.file("templates"), "b.json.corrupt.").empty());
  // Nothing was quarantined and the file is still there, so the read meets the broken document
  // itself.
  EXPECT_EQ(h.call("persistence_template_read", {{"slug", "b"}})["error"], failed("template_read"));

  // The listing goes on behind the skipped entries, and the null cursor shows that e was the last
  // one.
  auto second = h.call("persistence_template_list_page", {{"after", "c"}, {"limit", 3}})["result"];
  EXPECT_EQ(slugs_of(second), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(second["nextCursor"], nullptr);
}

// The rule for a slug passed in is wider than what a save produces: a save would turn the space in
// this name into a hyphen, yet the file can be read and deleted.
TEST(Templates, SlugRuleAppliesToReadDeleteAndCursor) {
  Host h;
  write_file(h.file("templates") + "/in side.json", R"({"name":"x"})");
  EXPECT_EQ(h.call("persistence_template_read", {{"slug", "in side"}})["result"], (json{{"name", "x"}}));
  EXPECT_EQ(h.call("persistence_template_read", {{"slug", "absent"}})["result"], nullptr);
  EXPECT_EQ(h.call("persistence_template_delete", {{"slug", "in side"}})["result"], nullptr);
  EXPECT_FALSE(fs::exists(h.file("templates") + "/in side.json"));
  // Deleting again what is already gone succeeds as well.
  EXPECT_EQ(h.call("persistence_template_delete", {{"slug", "in side"}})["result"], nullptr);

  // In order: empty, leading space, leading dot, both kinds of path separator, a control
  // character, and 129 characters.
  for (std::string slug : {std::string(), std::string(" lead"), std::string(".hidden"), std::string("a/b"),
                           std::string("..\\x"), std::string("a\nb"), std::string(129, 's')}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(h.call("persistence_template_read", {{"slug", slug}})["error"], refused("template_read"));
    EXPECT_EQ(h.call("persistence_template_delete", {{"slug", slug}})["error"], refused("template_delete"));
    // The cursor is held to the same rule as a slug, although it need not name an existing
    // template.
    EXPECT_EQ(h.call("persistence_template_list_page", {{"after", slug}, {"limit", 1}})["error"],
              refused("template_list_page"));
  }
  // The values just outside the range of 1 to 64. They decode as integers, so they are refused by
  // value and do not give the contract error.
  for (int limit : {0, 65})
    EXPECT_EQ(h.call("persistence_template_list_page", {{"limit", limit}})["error"], refused("template_list_page"));
}

}  // namespace
