// vorlith-tests: one thread
// The records read out of the app-server's params and results: object and
// array forms, defaults, and the exact failure texts callers wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_codex/app_server/protocol.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using app_server::read_record;
using app_server::ThreadSnapshot;
using app_server::TurnStatus;
using nlohmann::json;

// Both members point at string literals, so building a table copies no text. The input has to be
// well-formed JSON, because the parser throws on broken syntax before any record is read; the
// tables therefore cover wrong shapes only.
struct Refusal {
  const char* input;
  const char* error;
};

// T appears in no parameter, so callers must name it. The fatal assertion leaves only this helper:
// the first input that is wrongly accepted skips the rest of its table, while the calling test
// carries on with its next statement.
template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto read = read_record<T>(json::parse(c.input));
    // The streamed input identifies the failing row, since the assertion's own line is the same
    // for the whole table. It must also stop here, because an accepted record has no error to
    // compare.
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
}

TEST(TurnParamsTest, ReadsTheObjectFormAndTheArrayFormWithAMapStatus) {
  // Members are found by name, so `turn` may come before `threadId`, and unknown ones are skipped
  // at both levels: `other` beside the turn and `extra` inside it.
  auto object = read_record<app_server::TurnParams>(
      json::parse(R"({"turn":{"status":"completed","id":"u","extra":[1]},"threadId":"t","other":{}})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->threadId, "t");
  EXPECT_EQ(object->turn.id, "u");
  EXPECT_EQ(object->turn.status, TurnStatus::Completed);

  // The array form goes by position, thread id first and turn second. Here the turn is still an
  // object and its status is a map with one key, so three shapes mix in one input.
  auto array = read_record<app_server::TurnParams>(json::parse(R"(["t",{"id":"u","status":{"completed":null}}])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, *object);

  // Each level picks its own form, so an array turn inside array params reads as id, then status.
  auto nested = read_record<app_server::TurnParams>(json::parse(R"(["t",["u","inProgress"]])"));
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_EQ(nested->turn.status, TurnStatus::InProgress);
}

TEST(TurnParamsTest, RefusesMissingMembersWrongLengthsAndWrongTypes) {
  // The second row lacks both `threadId` and `status`, yet the text names `status`: a nested
  // record is read, and fails, before absent members of the outer one are looked for. Array
  // lengths fail in two ways. One element of two gives "invalid length 1" with the struct's full
  // count, while three elements give "invalid length 3, expected fewer elements in array", which
  // names no struct.
  expect_refusals<app_server::TurnParams>({
      {R"({"threadId":"t"})", "missing field `turn`"},
      {R"({"turn":{"id":"u"}})", "missing field `status`"},
      {R"([])", "invalid length 0, expected struct TurnParams with 2 elements"},
      {R"(["t"])", "invalid length 1, expected struct TurnParams with 2 elements"},
      {R"(["t",{"id":"u","status":"completed"},1])", "invalid length 3, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct TurnParams"},
      {R"(null)", "invalid type: null, expected struct TurnParams"},
      {R"({"threadId":5,"turn":{"id":"u","status":"failed"}})", "invalid type: integer `5`, expected a string"},
      {R"({"threadId":"t","turn":"u"})", "invalid type: string \"u\", expected struct Turn"},
      {R"({"threadId":"t","turn":[]})", "invalid length 0, expected struct Turn with 2 elements"},
  });
}

TEST(NotificationParamsTest, ItemAndTokenUsageParamsReadBothFormsAndNameThemselvesInRefusals) {
  auto item = read_record<app_server::ItemParams>(json::parse(R"(["t","u",{"id":"i","type":"fileChange"}])"));
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->item.type, "fileChange");
  // An object on the outside holds an array for `total`. Its five positions are input, cached
  // input, output, reasoning output and total, so `[1,0,2,0,3]` puts 3 into totalTokens.
  auto usage = read_record<app_server::TokenUsageParams>(json::parse(
      R"({"threadId":"t","turnId":"u","tokenUsage":{"total":[1,0,2,0,3]},"x":1})"));
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->tokenUsage.total.totalTokens, 3u);
  // The struct name inside the text is part of what callers see, so renaming a record changes its
  // message.
  expect_refusals<app_server::ItemParams>({
      {R"({"threadId":"t","turnId":"u"})", "missing field `item`"},
      {R"(["t","u"])", "invalid length 2, expected struct ItemParams with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ItemParams"},
  });
  expect_refusals<app_server::TokenUsageParams>({
      {R"({"threadId":"t","tokenUsage":{"total":[1,0,2,0,3]}})", "missing field `turnId`"},
      {R"([])", "invalid length 0, expected struct TokenUsageParams with 3 elements"},
  });
}

TEST(TurnStatusTest, ReadsEachNameAsAStringOrAOneKeyMap) {
  const std::vector<std::pair<const char*, TurnStatus>> names{{"completed", TurnStatus::Completed},
                                                              {"interrupted", TurnStatus::Interrupted},
                                                              {"failed", TurnStatus::Failed},
                                                              {"inProgress", TurnStatus::InProgress}};
  for (const auto& [name, status] : names) {
    // This builds a JSON string from the name rather than parsing it; bare `completed` would not
    // be valid JSON text.
    auto as_string = read_record<TurnStatus>(json(name));
    ASSERT_TRUE(as_string.has_value()) << as_string.error();
    EXPECT_EQ(*as_string, status);
    // The explicit object call keeps the braces from being taken for an array. The value beside
    // the key has to be null.
    auto as_map = read_record<TurnStatus>(json::object({{name, nullptr}}));
    ASSERT_TRUE(as_map.has_value()) << as_map.error();
    EXPECT_EQ(*as_map, status);
  }
}

TEST(TurnStatusTest, RefusesOtherNamesAndShapesWithTheirExpectations) {
  // An empty map and a map with two keys share one text, as both break the single-key rule. Names
  // are matched by exact case, so `Completed` is unknown, and the same variant text serves a bad
  // string and a bad key. Unlike the records, a status has no array form: `["completed"]` is
  // refused as a sequence.
  expect_refusals<TurnStatus>({
      {R"({"completed":null,"failed":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"completed":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"completed":{}})", "invalid type: map, expected unit"},
      {R"("Completed")",
       "unknown variant `Completed`, expected one of `completed`, `interrupted`, `failed`, `inProgress`"},
      {R"({"done":null})",
       "unknown variant `done`, expected one of `completed`, `interrupted`, `failed`, `inProgress`"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(["completed"])", "invalid type: sequence, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  });
  // Inside a turn the status's own text is the turn's failure.
  auto turn = read_record<app_server::Turn>(json::parse(R"({"id":"u","status":{"completed":true}})"));
  // The inner text comes through unchanged, with no field name or prefix added, so callers can't
  // tell from it which member failed.
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), "invalid type: boolean `true`, expected unit");
}

TEST(TurnUsageTest, ReadsTheFullUnsignedRangeAndRefusesEverythingElse) {
  // 18446744073709551615 is 2^64 - 1, the largest value an unsigned 64-bit field holds. A detour
  // through a signed integer or a double would not preserve it.
  auto usage = read_record<app_server::TurnUsage>(json::parse(
      R"({"inputTokens":18446744073709551615,"cachedInputTokens":0,"outputTokens":2,"reasoningOutputTokens":3,"totalTokens":4})"));
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->inputTokens, 18446744073709551615ULL);
  EXPECT_EQ(usage->totalTokens, 4u);

  // Five different values make any swapped pair of positions show up in the comparison.
  auto array = read_record<app_server::TurnUsage>(json::parse(R"([1,2,3,4,5])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (app_server::TurnUsage{1, 2, 3, 4, 5}));

  const std::string rest = R"(,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0,"totalTokens":0})";
  // The value is spliced in as raw JSON text, not as a string, so `-1`, `1.0`, `null` and `"5"`
  // each reach the reader as their own JSON kind. `rest` supplies the leading comma and the
  // closing brace.
  auto with_input = [&](const char* value) { return std::string(R"({"inputTokens":)") + value + rest; };
  // These rows own their strings because `with_input` returns temporaries, to which the pointers
  // of a Refusal would be left dangling. A negative integer has the right type but a wrong value,
  // hence "invalid value". `1e3` is refused although it is whole, since an exponent makes it
  // floating point, printed as `1000.0`. One past the maximum no longer fits 64 bits, so the
  // parser yields a double and the text shows `1.8446744073709552e19`.
  const std::vector<std::pair<std::string, std::string>> refused{
      {with_input("-1"), "invalid value: integer `-1`, expected u64"},
      {with_input("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with_input("1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {with_input("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with_input("\"5\""), "invalid type: string \"5\", expected u64"},
      {with_input("null"), "invalid type: null, expected u64"},
      {R"({"inputTokens":1,"cachedInputTokens":0,"outputTokens":0,"totalTokens":0})",
       "missing field `reasoningOutputTokens`"},
      {R"([1,2,3,4])", "invalid length 4, expected struct TurnUsage with 5 elements"},
  };
  for (const auto& [input, error] : refused) {
    auto read = read_record<app_server::TurnUsage>(json::parse(input));
    ASSERT_FALSE(read.has_value()) << input;
    EXPECT_EQ(read.error(), error) << input;
  }
}

TEST(TokenUsageTest, ReadsTheTotalAndIgnoresOtherMembers) {
  auto usage = read_record<app_server::TokenUsage>(json::parse(
      R"({"last":{"x":1},"total":{"inputTokens":1,"cachedInputTokens":2,"outputTokens":3,"reasoningOutputTokens":4,"totalTokens":10}})"));
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->total, (app_server::TurnUsage{1, 2, 3, 4, 10}));
  // The outer brackets are the usage record with its one element, the inner ones the five counts
  // of `total`.
  auto array = read_record<app_server::TokenUsage>(json::parse(R"([[1,2,3,4,10]])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, *usage);

  // The noun follows the struct's size: "1 element" here, "2 elements" or more for the others.
  expect_refusals<app_server::TokenUsage>({
      {R"({"other":1})", "missing field `total`"},
      {R"([])", "invalid length 0, expected struct TokenUsage with 1 element"},
      {R"([[1,2,3,4,10],1])", "invalid length 2, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct TokenUsage"},
  });
}

TEST(ItemIdentityTest, ReadsIdAndTypeOnly) {
  auto item = read_record<app_server::ItemIdentity>(
      json::parse(R"({"type":"commandExecution","command":"ls","id":"i1","status":"inProgress"})"));
  ASSERT_TRUE(item.has_value()) << item.error();
  // The expected value is written as id, then type, although the input gives `type` first.
  // Equality with just these two shows that `command` and `status` leave no trace.
  EXPECT_EQ(*item, (app_server::ItemIdentity{"i1", "commandExecution"}));
  expect_refusals<app_server::ItemIdentity>({
      {R"({"id":"i1"})", "missing field `type`"},
      {R"("i1")", "invalid type: string \"i1\", expected struct ItemIdentity"},
      {R"(["i1"])", "invalid length 1, expected struct ItemIdentity with 2 elements"},
  });
}

TEST(ThreadSnapshotTest, AMinimalObjectTakesTheDefaults) {
  // Only `id`, `cwd` and `turns` are needed. An absent history mode becomes "legacy", absent
  // `status` and `source` become JSON null, and an absent parent becomes an empty optional.
  auto thread =
      read_record<ThreadSnapshot>(json::parse(R"({"cwd":"/w","turns":[],"id":"t","name":"n","preview":"p"})"));
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_EQ(thread->id, "t");
  EXPECT_EQ(thread->cwd, "/w");
  EXPECT_TRUE(thread->turns.empty());
  EXPECT_EQ(thread->historyMode, "legacy");
  EXPECT_TRUE(thread->status.is_null());
  EXPECT_TRUE(thread->source.is_null());
  EXPECT_FALSE(thread->parentThreadId.has_value());
  EXPECT_FALSE(thread->fully_hydrated);

  auto null_parent =
      read_record<ThreadSnapshot>(json::parse(R"({"id":"t","cwd":"/w","turns":[],"parentThreadId":null})"));
  ASSERT_TRUE(null_parent.has_value()) << null_parent.error();
  EXPECT_FALSE(null_parent->parentThreadId.has_value());
  // A null parent equals an absent one. The first input also carried `name` and `preview` and this
  // one doesn't, so neither takes part in the snapshot's equality.
  EXPECT_EQ(*null_parent, *thread);
}

TEST(ThreadSnapshotTest, KeepsStatusSourceAndTurnsAsReceived) {
  // The two turns use different forms. The first is an object without `itemsView`, which then
  // defaults to "full", and its null error reads as none. The second is an array in the order id,
  // status, items, view, error, with the status as a map.
  auto thread = read_record<ThreadSnapshot>(json::parse(R"({
      "id":"t","cwd":"/w","historyMode":"paginated","status":{"type":"idle","flags":[1]},
      "parentThreadId":"p","source":"cli",
      "turns":[{"id":"u1","status":"completed","items":[{"id":"i","type":"x","z":1}],"error":null},
               ["u2",{"failed":null},[],"summary",{"message":"boom"}]]})"));
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_EQ(thread->historyMode, "paginated");
  EXPECT_EQ(thread->status, json::parse(R"({"type":"idle","flags":[1]})"));
  EXPECT_EQ(thread->source, json("cli"));
  EXPECT_EQ(thread->parentThreadId, "p");
  ASSERT_EQ(thread->turns.size(), 2u);
  EXPECT_EQ(thread->turns[0].id, "u1");
  EXPECT_EQ(thread->turns[0].itemsView, "full");
  EXPECT_FALSE(thread->turns[0].error.has_value());
  // Items stay raw JSON, so a member such as `z` that no record knows survives.
  EXPECT_EQ(thread->turns[0].items, std::vector<json>{json::parse(R"({"id":"i","type":"x","z":1})")});
  EXPECT_EQ(thread->turns[1].status, TurnStatus::Failed);
  EXPECT_EQ(thread->turns[1].itemsView, "summary");
  EXPECT_EQ(thread->turns[1].error, json::parse(R"({"message":"boom"})"));
}

TEST(ThreadSnapshotTest, ArraysOfThreeToSevenElementsRead) {
  // Each optional element differs from its default, so a value that was dropped can't pass for one
  // that was read.
  const json elements = json::parse(R"(["t","/w",[],"paginated",{"type":"idle"},"p",{"kind":"x"}])");
  // Arrays may stop early after the three required elements, and the trailing members take their
  // defaults. With n = 5 the history mode is "paginated" and the status is elements[4], while the
  // parent is empty and the source null.
  for (std::size_t n = 3; n <= 7; ++n) {
    json array = json::array();
    for (std::size_t i = 0; i < n; ++i) array.push_back(elements[i]);
    auto thread = read_record<ThreadSnapshot>(array);
    ASSERT_TRUE(thread.has_value()) << n << ": " << thread.error();
    EXPECT_EQ(thread->historyMode, n > 3 ? "paginated" : "legacy") << n;
    EXPECT_EQ(thread->status, n > 4 ? elements[4] : json()) << n;
    EXPECT_EQ(thread->parentThreadId.has_value(), n > 5) << n;
    EXPECT_EQ(thread->source, n > 6 ? elements[6] : json()) << n;
  }
}

TEST(ThreadSnapshotTest, RefusesMissingMembersWrongLengthsAndBadTurns) {
  // Two elements are too few, yet the text asks for the full 7 although three suffice. A default
  // covers an absent member, not a null one: `historyMode` and `itemsView` refuse null, whereas
  // `parentThreadId` takes it and refuses only other types. A turn in array form needs all five
  // elements, so four fail even though an object may omit its view.
  expect_refusals<ThreadSnapshot>({
      {R"({"id":"t","cwd":"/w"})", "missing field `turns`"},
      {R"({"cwd":"/w","turns":[]})", "missing field `id`"},
      {R"(["t","/w"])", "invalid length 2, expected struct ThreadSnapshot with 7 elements"},
      {R"(["t","/w",[],"legacy",null,null,null,1])", "invalid length 8, expected fewer elements in array"},
      {R"({"id":"t","cwd":"/w","turns":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"t","cwd":"/w","turns":[],"historyMode":null})", "invalid type: null, expected a string"},
      {R"({"id":"t","cwd":"/w","turns":[],"parentThreadId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"t","cwd":"/w","turns":[{"id":"u","status":"completed"}]})", "missing field `items`"},
      {R"({"id":"t","cwd":"/w","turns":[{"id":"u","status":"completed","items":[],"itemsView":null}]})",
       "invalid type: null, expected a string"},
      {R"({"id":"t","cwd":"/w","turns":[["u","completed",[],"full"]]})",
       "invalid length 4, expected struct TurnSnapshot with 5 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct ThreadSnapshot"},
  });
}

TEST(ThreadAcknowledgementTest, ReadsTheThreadAndCopiesTheScopeMembers) {
  // The second response lists the same members in another order and leaves out `reasoningEffort`.
  // Both must give equal snapshots, so that a later comparison reacts to changed values and not to
  // layout.
  const char* responses[] = {
      R"({"thread":{"id":"t","cwd":"/w","turns":[]},"model":"m","modelProvider":"provider-a",
          "approvalPolicy":"never","sandbox":{"type":"workspaceWrite"},"reasoningEffort":"high",
          "activePermissionProfile":{"id":"p1","extends":null}})",
      R"({"sandbox":{"type":"workspaceWrite"},"approvalPolicy":"never","modelProvider":"provider-a","model":"m",
          "activePermissionProfile":{"extends":null,"id":"p1"},"thread":{"turns":[],"cwd":"/w","id":"t"}})",
  };
  std::vector<ThreadSnapshot> read;
  for (const char* response : responses) {
    auto snapshot = ThreadSnapshot::from_acknowledgement(json::parse(response));
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    read.push_back(std::move(*snapshot));
  }
  EXPECT_EQ(read[0], read[1]);
  // Five members are copied beside the thread. `reasoningEffort` is not among them, which is why
  // its presence in one response alone doesn't break the equality above.
  EXPECT_EQ(
      read[0].acknowledgement,
      json::parse(
          R"({"model":"m","modelProvider":"provider-a","approvalPolicy":"never","sandbox":{"type":"workspaceWrite"},
              "activePermissionProfile":{"id":"p1","extends":null}})"));
  EXPECT_FALSE(read[0].fully_hydrated);

  auto bare = ThreadSnapshot::from_acknowledgement(json::parse(R"({"thread":{"id":"t","cwd":"/w","turns":[]}})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  // Absent members are stored as null instead of being left out, so the acknowledgement has the
  // same five keys whatever the response held.
  EXPECT_EQ(bare->acknowledgement,
            json::parse(R"({"model":null,"modelProvider":null,"approvalPolicy":null,"sandbox":null,
                                    "activePermissionProfile":null})"));
  EXPECT_FALSE(bare->fully_hydrated);
}

TEST(ThreadAcknowledgementTest, RefusesAMissingOrUnreadableThreadAndAnEmptyIdentity) {
  // A response without `thread`, and even one that isn't an object, is treated as a null thread,
  // hence the same text for the first two rows. An empty id is a readable string, so that record
  // parses and is refused afterwards, without the "invalid thread acknowledgement" prefix.
  const std::vector<std::pair<const char*, const char*>> refused{
      {R"({"model":"m"})", "invalid thread acknowledgement: invalid type: null, expected struct ThreadSnapshot"},
      {R"([1])", "invalid thread acknowledgement: invalid type: null, expected struct ThreadSnapshot"},
      {R"({"thread":{"id":"t","cwd":"/w"}})", "invalid thread acknowledgement: missing field `turns`"},
      {R"({"thread":{"id":"","cwd":"/w","turns":[]}})", "empty thread identity"},
  };
  for (const auto& [response, error] : refused) {
    auto snapshot = ThreadSnapshot::from_acknowledgement(json::parse(response));
    ASSERT_FALSE(snapshot.has_value()) << response;
    EXPECT_EQ(snapshot.error().kind(), app_server::CodexError::Kind::Protocol) << response;
    EXPECT_EQ(snapshot.error().display(), error) << response;
  }
}

TEST(TextInputTest, CarriesTheTextUnchangedInOneElement) {
  // Keys print in sorted order, `text` before `type`, because the library's default object is
  // sorted. Surrounding spaces and the newline are not trimmed.
  EXPECT_EQ(app_server::text_input("  hi\n").dump(), R"([{"text":"  hi\n","type":"text"}])");
  EXPECT_EQ(app_server::text_input("").dump(), R"([{"text":"","type":"text"}])");
  // The two bytes are é in UTF-8. Dumping escapes the quotes but writes non-ASCII characters as
  // they are.
  EXPECT_EQ(app_server::text_input("\"q\" \xc3\xa9").dump(), R"([{"text":"\"q\" é","type":"text"}])");
}

}  // namespace
