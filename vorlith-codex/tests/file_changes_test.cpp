// vorlith-tests: one thread
// The normalized file-change context of an announced item and the bounded
// cache that keeps it until the approval request naming the item arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/file_changes.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using app_server::build_file_change_context;
using app_server::compact_json_len;
using app_server::file_change_key;
using app_server::FileChangeCache;
using app_server::FileChangeKey;
using nlohmann::json;

// Of the two approval methods tried below, only this one hands out a cached context; the same ids
// under "item/commandExecution/requestApproval" get nothing and leave the cache as it was.
constexpr const char* kApproval = "item/fileChange/requestApproval";

// The sizing helpers below pass an empty diff to measure everything around it. The default diff
// ends in a newline, which takes two bytes once it is escaped in the compact text.
json change(const std::string& diff = "+x\n") {
  return {{"diff", diff}, {"kind", {{"type", "update"}}}, {"path", "/w/a.txt"}};
}

// The params of an "item/started" for a file-change item.
json announcement(const std::string& thread, const std::string& turn, const json& item_id, json changes) {
  // Both "fileChange" and "inProgress" are needed for a context to be built; a test below replaces
  // each in turn and expects a refusal.
  return {
      {"threadId", thread},
      {"turnId", turn},
      {"item", {{"id", item_id}, {"type", "fileChange"}, {"status", "inProgress"}, {"changes", std::move(changes)}}}};
}

// Thread "t" and turn "u" are the ids key_of() puts in its keys. The two helpers must stay in
// step, or a context would be cached under a key that does not match its own ids.
json announcement(const std::string& item_id) { return announcement("t", "u", item_id, json::array({change()})); }

json approval(const std::string& thread, const std::string& turn, const std::string& item) {
  return {{"threadId", thread}, {"turnId", turn}, {"itemId", item}, {"reason", "write"}};
}

FileChangeKey key_of(const std::string& item) { return FileChangeKey{"t", "u", item}; }

TEST(FileChangeKeyTest, NeedsThreeStringsOfOneTo256Bytes) {
  // 256 bytes is the longest id accepted. The first refused row below has 257, so the two together
  // pin the bound.
  const std::string longest(256, 'a');
  auto key = file_change_key(json{{"threadId", longest}, {"turnId", "u"}}, json("i"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (FileChangeKey{longest, "u", "i"}));

  // Each row breaks one condition: an id too long, an empty turn, an item id that is a number,
  // empty or null, a missing turn, a numeric thread, and params that are a list instead of an
  // object.
  const std::vector<std::pair<json, json>> refused{
      {{{"threadId", std::string(257, 'a')}, {"turnId", "u"}}, "i"},
      {{{"threadId", "t"}, {"turnId", ""}}, "i"},
      {{{"threadId", "t"}, {"turnId", "u"}}, 7},
      {{{"threadId", "t"}, {"turnId", "u"}}, ""},
      {{{"threadId", "t"}, {"turnId", "u"}}, nullptr},
      {{{"threadId", "t"}}, "i"},
      {{{"threadId", 1}, {"turnId", "u"}}, "i"},
      {json::array({"t", "u"}), "i"},
  };
  for (const auto& [params, item] : refused)
    EXPECT_FALSE(file_change_key(params, item).has_value()) << params.dump() << " " << item.dump();
}

TEST(FileChangeContextTest, KeepsOnlyTheNormalizedMembers) {
  json params = announcement("t", "u", "i", json::array({change()}));
  params["item"]["cwd"] = "/w";
  params["item"]["extra"] = {1, 2};
  params["startedAtMs"] = 5;
  auto context = build_file_change_context(params);
  ASSERT_TRUE(context.has_value());
  // The members come out in alphabetical order because nlohmann's default object is a sorted map,
  // so the text does not depend on the order in which the announcement was built.
  EXPECT_EQ(context->dump(),
            R"({"item":{"changes":[{"diff":"+x\n","kind":{"type":"update"},"path":"/w/a.txt"}],"id":"i",)"
            R"("status":"inProgress","type":"fileChange"},"threadId":"t","turnId":"u"})");

  // Two announcements that differ only outside the context read alike.
  json other = announcement("t", "u", "i", json::array({change()}));
  other["item"]["cwd"] = "/elsewhere";
  EXPECT_EQ(build_file_change_context(other), context);
  EXPECT_EQ(compact_json_len(*context), context->dump().size());
}

TEST(FileChangeContextTest, RefusesOtherItemsAndChangeCountsOutside1To128) {
  // Starts from a valid announcement and replaces one member of its item, so that a refusal can
  // have only that one cause.
  auto with = [](const char* member, json value) {
    json params = announcement("i");
    params["item"][member] = std::move(value);
    return params;
  };
  // 129 changes is one past the upper bound and the empty list one below the lower. The last row
  // wraps a valid announcement in a list, which must not be looked into.
  std::vector<json> refused{
      with("status", "completed"),
      with("type", "commandExecution"),
      with("changes", json::array()),
      with("changes", json(std::vector<json>(129, change()))),
      with("changes", json::object()),
      with("id", 7),
      announcement("t", "", "i", json::array({change()})),
      json{{"threadId", "t"}, {"turnId", "u"}},
      json::array({announcement("i")}),
  };
  // An absent status is refused just like a wrong one; it is not taken to mean "inProgress".
  json no_status = announcement("i");
  no_status["item"].erase("status");
  refused.push_back(no_status);
  for (const auto& params : refused) EXPECT_FALSE(build_file_change_context(params).has_value()) << params.dump();

  auto most = build_file_change_context(with("changes", json(std::vector<json>(128, change()))));
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ((*most)["item"]["changes"].size(), 128u);
}

TEST(FileChangeContextTest, AcceptsACompactTextOfExactly262144Bytes) {
  // Sizes the one diff so that the whole context is `target` bytes.
  auto sized = [](std::size_t target) {
    // The probe has an empty diff, so its length is the overhead. A 'd' needs no escape and adds
    // exactly one byte, so a diff of target - overhead bytes gives a context of exactly target
    // bytes.
    auto probe = build_file_change_context(announcement("t", "u", "i", json::array({change("")})));
    const std::size_t overhead = compact_json_len(*probe);
    return announcement("t", "u", "i", json::array({change(std::string(target - overhead, 'd'))}));
  };
  auto accepted = build_file_change_context(sized(262'144));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(compact_json_len(*accepted), 262'144u);
  // One byte more than the accepted size is refused, so the bound is inclusive.
  EXPECT_FALSE(build_file_change_context(sized(262'145)).has_value());
}

TEST(FileChangeContextTest, MeasuresTheCompactTextAsTheClientWritesIt) {
  // The lengths cannot all be taken from dump().size(): nlohmann writes 1e20 as 1e+20, which is
  // five bytes, while four are expected here.
  const std::vector<std::pair<json, std::size_t>> cases{
      {json::parse(R"({"b":1, "a":[true, null]})"), 23},  // {"a":[true,null],"b":1}
      {json("a\nb"), 6},                                  // "a\nb"
      {json("\x01"), 8},                                  // "\u0001"
      {json("\xc3\xa9"), 4},                              // UTF-8 kept as is
      {json(1e20), 4},                                    // 1e20
      {json(2.5), 3},
  };
  for (const auto& [value, length] : cases) EXPECT_EQ(compact_json_len(value), length) << value.dump();
}

TEST(FileChangeCacheTest, AnApprovalTakesTheContextOfTheItemItNames) {
  FileChangeCache cache;
  auto context = build_file_change_context(announcement("i"));
  ASSERT_TRUE(context.has_value());
  cache.remember(key_of("i"), *context);
  EXPECT_EQ(cache.total_bytes(), compact_json_len(*context));

  // Five lookups that must miss: another method, an unknown item, another turn, another thread and
  // a numeric item id. The size check after them shows that a miss removes nothing.
  EXPECT_FALSE(cache.take_for_approval("item/commandExecution/requestApproval", approval("t", "u", "i")));
  EXPECT_FALSE(cache.take_for_approval(kApproval, approval("t", "u", "never-announced")));
  EXPECT_FALSE(cache.take_for_approval(kApproval, approval("t", "other-turn", "i")));
  EXPECT_FALSE(cache.take_for_approval(kApproval, approval("other-thread", "u", "i")));
  EXPECT_FALSE(cache.take_for_approval(kApproval, json{{"threadId", "t"}, {"turnId", "u"}, {"itemId", 1}}));
  EXPECT_EQ(cache.size(), 1u);

  // A hit hands the context over and removes it along with its bytes, so the same approval asked a
  // second time finds nothing.
  EXPECT_EQ(cache.take_for_approval(kApproval, approval("t", "u", "i")), context);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
  EXPECT_FALSE(cache.take_for_approval(kApproval, approval("t", "u", "i")));
}

TEST(FileChangeCacheTest, Keeps32ContextsUntilOneIsForgotten) {
  FileChangeCache cache;
  for (int n = 0; n < 32; ++n) {
    const std::string item = "i" + std::to_string(n);
    cache.remember(key_of(item), *build_file_change_context(announcement(item)));
  }
  EXPECT_EQ(cache.size(), 32u);
  const std::size_t full_bytes = cache.total_bytes();
  // A 33rd item is dropped and nothing older is evicted for it: count and bytes stay as they were,
  // and forget() finds no "late".
  cache.remember(key_of("late"), *build_file_change_context(announcement("late")));
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_EQ(cache.total_bytes(), full_bytes);
  EXPECT_FALSE(cache.forget(key_of("late")).has_value());

  // A repeated announcement of a cached item replaces it even when full.
  auto replacement = build_file_change_context(announcement("t", "u", "i3", json::array({change("+y\n")})));
  cache.remember(key_of("i3"), *replacement);
  EXPECT_EQ(cache.size(), 32u);

  // Forgetting one entry frees its place, so the item dropped before is now kept.
  ASSERT_TRUE(cache.forget(key_of("i0")).has_value());
  cache.remember(key_of("late"), *build_file_change_context(announcement("late")));
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_TRUE(cache.take_for_approval(kApproval, approval("t", "u", "late")).has_value());
  // Comparing with the replacement shows that the second announcement of "i3" took the place of
  // the first.
  EXPECT_EQ(cache.take_for_approval(kApproval, approval("t", "u", "i3")), replacement);
}

TEST(FileChangeCacheTest, DropsAContextThatWouldTakeTheTotalPast2097152Bytes) {
  FileChangeCache cache;
  // Eight contexts of 262,144 bytes fill the cache's bytes exactly.
  auto sized = [](const std::string& item, std::size_t target) {
    // The item id is part of the measured text, so the probe must carry the same id as the context
    // being sized.
    auto probe = build_file_change_context(announcement("t", "u", item, json::array({change("")})));
    const std::size_t overhead = compact_json_len(*probe);
    return *build_file_change_context(
        announcement("t", "u", item, json::array({change(std::string(target - overhead, 'd'))})));
  };
  for (int n = 0; n < 7; ++n)
    cache.remember(key_of("big" + std::to_string(n)), sized("big" + std::to_string(n), 262'144));
  // 7 x 262,144 = 1,835,008 bytes, which leaves room for exactly one more context of that size.
  EXPECT_EQ(cache.total_bytes(), 7u * 262'144u);
  cache.remember(key_of("small"), *build_file_change_context(announcement("small")));
  const std::size_t with_small = cache.total_bytes();
  EXPECT_EQ(cache.size(), 8u);

  // 262,144 more bytes would pass the bound by the small one's size.
  cache.remember(key_of("big7"), sized("big7", 262'144));
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.total_bytes(), with_small);
  EXPECT_FALSE(cache.forget(key_of("big7")).has_value());

  // Without the small one it fits exactly.
  ASSERT_TRUE(cache.forget(key_of("small")).has_value());
  cache.remember(key_of("big7"), sized("big7", 262'144));
  EXPECT_EQ(cache.size(), 8u);
  // 8 x 262,144 = 2,097,152, so a total equal to the bound is allowed. With eight entries the
  // limit of 32 plays no part here.
  EXPECT_EQ(cache.total_bytes(), 2'097'152u);
}

}  // namespace
