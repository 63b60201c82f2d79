// vorlith-tests: one thread
// Reading the questions and approvals a native execution asks of the user,
// and checking the user's answers against them. Cases are literal JSON
// texts: method, params, the file-change context and the answer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record_tagged.hpp"
#include "vorlith_machine/machine_interaction.hpp"

namespace {

using nlohmann::json;
using namespace vorlith_machine::machine_interaction;
namespace record = vorlith_core::record;

// The method string alone selects how params are read. Questions give texts to fill in, while the
// three approvals give choices with prepared responses.
constexpr std::string_view kQuestions = "item/tool/requestUserInput";
constexpr std::string_view kFileChange = "item/fileChange/requestApproval";
constexpr std::string_view kPermissions = "item/permissions/requestApproval";
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";

// The identity every case shares unless it replaces it.
json with_ids(std::string_view extra) {
  // Throws on malformed JSON, so a typo in a case text stops its test instead of passing as an
  // expected failure.
  json params = json::parse(extra);
  const std::pair<const char*, const char*> ids[] = {{"threadId", "th"}, {"turnId", "tu"}, {"itemId", "it"}};
  // A key that is present stays as the case wrote it, even when its value is null.
  // {"threadId":null} therefore reaches the parser as null, while {} becomes threadId "th", turnId
  // "tu" and itemId "it".
  for (const auto& [key, value] : ids)
    if (!params.contains(key)) params[key] = value;
  return params;
}

// Runs the parser with the shared identity filled in. p and c end with this function, so the tests
// rely on the returned request owning its data instead of pointing into the parsed JSON.
InteractionResult<InteractionRequest> parse(std::string_view method, std::string_view params,
                                            std::string_view context = {}) {
  const json p = with_ids(params);
  // An empty context text means that no context is passed. To test a bad context a case must give
  // real JSON, such as [], which goes on to the pointer overload below.
  if (context.empty()) return parse_interaction_request(method, p);
  const json c = json::parse(context);
  return parse_interaction_request(method, p, &c);
}

// Folds success and failure into one string, so a table can hold both kinds of case in one column.
// "ok" says nothing about what was read; tests that care about the contents use parsed().
std::string outcome(std::string_view method, std::string_view params, std::string_view context = {}) {
  auto parsed = parse(method, params, context);
  return parsed ? "ok" : parsed.error();
}

// For cases that must succeed. The check is non-fatal because gtest's ASSERT macros need a
// function returning void. After a failure the test goes on with a default-built request.
InteractionRequest parsed(std::string_view method, std::string_view params, std::string_view context = {}) {
  auto request = parse(method, params, context);
  // error() is evaluated only when the check fails, since gtest builds the message in the failure
  // branch. A successful result is thus not asked for its error.
  EXPECT_TRUE(request) << request.error();
  return request ? *request : InteractionRequest{};
}

// Keeps the order of the choices, which matters because approval ids are positions in the list.
std::vector<std::string> choice_ids(const InteractionRequest& r) {
  std::vector<std::string> out;
  for (const auto& c : r.choices) out.push_back(c.id);
  return out;
}
// Compares actions by their text names, so a failed check prints readable words instead of enum
// numbers.
std::vector<std::string> actions(const InteractionRequest& r) {
  std::vector<std::string> out;
  for (const auto& c : r.choices) out.emplace_back(choice_action_name(c.action));
  return out;
}
// Writes one compact line per response, in the order of the choices. A missing, extra or reordered
// response therefore changes the text. Object keys come out sorted, because nlohmann::json keeps
// objects in a sorted map.
std::string responses(const InteractionRequest& r) {
  std::string out;
  for (const auto& response : r.responses) out += vorlith_core::json::dump_compact(response) + "\n";
  return out;
}

// Reads the answer through the tagged-record reader, so these tests cover the JSON form of an
// answer as well as its validation. A text that fails to read is reported here, and validation
// then sees a default-built answer.
InteractionAnswer answer_of(std::string_view text) {
  auto answer = record::from_text<InteractionAnswer>(text);
  EXPECT_TRUE(answer) << text << ": " << answer.error().display();
  return answer ? *answer : InteractionAnswer{};
}

// Gives either the error or the response that would be sent, with " secret" appended when the
// result is flagged so. A table of expected strings thus checks the flag too: a case without the
// suffix requires it to be false.
std::string answer_outcome(const InteractionRequest& request, std::string_view answer) {
  auto validated = validate_interaction_answer(request, answer_of(answer));
  if (!validated) return validated.error();
  return vorlith_core::json::dump_compact(validated->response) + (validated->contains_secret ? " secret" : "");
}

// A file-change announcement of item "it" with the given changes.
std::string file_context(std::string_view changes, std::string_view status = "inProgress",
                         std::string_view item_id = "it") {
  // The arguments are spliced in as raw text without escaping. That lets a case pass changes that
  // are not an array, but an id or status holding a quote would break the JSON. The thread, turn
  // and default item ids equal those of with_ids, so the context matches unless a case alters it.
  return R"({"threadId":"th","turnId":"tu","item":{"id":")" + std::string(item_id) +
         R"(","type":"fileChange","status":")" + std::string(status) + R"(","changes":)" + std::string(changes) + "}}";
}
// In a raw literal the \n stays a backslash and an n, which JSON then reads as a newline. A real
// newline inside the string would be invalid JSON.
constexpr std::string_view kOneChange = R"([{"path":"a.txt","kind":{"type":"add"},"diff":"+a\n"}])";

// ------------------------------------------------------------ envelope

TEST(InteractionEnvelope, ParamsAreAnObjectOfAtMost65536CompactBytes) {
  // A value that is not an object gets the same message as one that is too large, so the text
  // alone does not tell the two apart.
  EXPECT_EQ(parse_interaction_request(kCommand, json::array()).error(), "Interaction request is too large or malformed");
  EXPECT_EQ(parse_interaction_request(kCommand, json("text")).error(), "Interaction request is too large or malformed");

  json params = with_ids("{}");
  params["pad"] = "";
  // Measured with pad present but empty, so the key, its quotes and the comma are counted already.
  // Here that is 54 bytes, which leaves 65,482 one-byte letters to reach exactly 65,536. Adding
  // the key after measuring would put the boundary off by its own length.
  const std::size_t overhead = vorlith_core::json::dump_compact(params).size();
  params["pad"] = std::string(65'536 - overhead, 'p');
  // Fatal, because the two checks around the limit mean nothing if the text does not sit exactly
  // on it.
  ASSERT_EQ(vorlith_core::json::dump_compact(params).size(), 65'536u);
  // The limit is inclusive, and the unknown key pad does no harm by itself.
  EXPECT_TRUE(parse_interaction_request(kCommand, params));
  params["pad"] = std::string(65'536 - overhead + 1, 'p');
  EXPECT_EQ(parse_interaction_request(kCommand, params).error(), "Interaction request is too large or malformed");
  // Escapes count as written: one quote is two bytes.
  params["pad"] = std::string(65'536 - overhead - 1, 'p') + "\"";
  // The string holds 65,481 letters and one quote, 65,482 characters in all, as many as the
  // accepted case. The quote is written with a backslash, so the text is 65,537 bytes and is
  // refused. Counting raw characters would let it through.
  EXPECT_EQ(parse_interaction_request(kCommand, params).error(), "Interaction request is too large or malformed");
}

// Identity fields are required, so null is an error for them. reason and cwd are optional: null
// reads as absent, but an empty string is still refused. The message names the field that failed,
// which lets the table check the order of reading too.
TEST(InteractionEnvelope, IdentityAndTextFieldsAreBoundedAndNamed) {
  // One string on the bound and one just past it, so that an off-by-one in either direction fails
  // a case.
  const std::string id256(256, 'i'), id257(257, 'i');
  struct Case {
    std::string params;
    std::string expected;
  } cases[] = {
      {R"({"threadId":")" + id256 + R"("})", "ok"},
      {R"({"threadId":")" + id257 + R"("})", "Invalid interaction field: threadId"},
      {R"({"threadId":""})", "Invalid interaction field: threadId"},
      {R"({"threadId":null})", "Invalid interaction field: threadId"},
      {R"({"threadId":7})", "Invalid interaction field: threadId"},
      {R"({"turnId":")" + id257 + R"("})", "Invalid interaction field: turnId"},
      {R"({"itemId":["it"]})", "Invalid interaction field: itemId"},
      {R"({"reason":null,"cwd":null})", "ok"},
      {R"({"reason":""})", "Invalid interaction field: reason"},
      {R"({"reason":")" + std::string(8'193, 'r') + R"("})", "Invalid interaction field: reason"},
      {R"({"cwd":""})", "Invalid interaction field: cwd"},
      {R"({"cwd":")" + std::string(4'097, 'c') + R"("})", "Invalid interaction field: cwd"},
      // The identity is checked in order: threadId before turnId.
      {R"({"threadId":"","turnId":""})", "Invalid interaction field: threadId"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(kCommand, c.params), c.expected) << c.params;

  // Reads a reason of exactly 8,192 bytes back in full, showing that a text at the bound is kept
  // whole. The table above refuses 8,193.
  auto request = parsed(kCommand, R"({"reason":")" + std::string(8'192, 'r') + R"(","cwd":"/w"})");
  EXPECT_EQ(request.reason, std::string(8'192, 'r'));
  EXPECT_EQ(request.cwd, "/w");
  EXPECT_EQ(request.thread_id, "th");
  EXPECT_EQ(request.turn_id, "tu");
  // Null and a missing key give the same result: reason was null here and cwd was not given, and
  // both end up unset.
  auto bare = parsed(kCommand, R"({"reason":null})");
  EXPECT_FALSE(bare.reason);
  EXPECT_FALSE(bare.cwd);
}

// The shared fields are read before the method is looked at. A bad identity is therefore reported
// even for an unknown method, and changing that order would change which message the caller sees.
TEST(InteractionEnvelope, UnsupportedMethodFailsAfterTheIdentity) {
  EXPECT_EQ(outcome("item/x", "{}"), "Native interaction method is not supported yet");
  EXPECT_EQ(outcome("item/x", R"({"threadId":""})"), "Invalid interaction field: threadId");
  // Methods compare exactly.
  EXPECT_EQ(outcome("item/tool/requestuserinput", "{}"), "Native interaction method is not supported yet");
  // cwd comes before the method check as well, not just the three ids: the empty method would fail
  // on its own, yet the message names cwd.
  EXPECT_EQ(outcome("", R"({"cwd":""})"), "Invalid interaction field: cwd");
}

// The helpers take any JSON value, so callers can hand them a nested value without first checking
// that it is an object.
TEST(InteractionEnvelope, TextFieldHelpersReadAnyValue) {
  EXPECT_EQ(required_text_field(json("x"), "host", 10).error(), "Invalid interaction field: host");
  // The limit counts as allowed: one byte fits a limit of 1, and two bytes in the next case do
  // not.
  EXPECT_EQ(required_text_field(json::parse(R"({"host":"h"})"), "host", 1).value(), "h");
  EXPECT_EQ(required_text_field(json::parse(R"({"host":"hh"})"), "host", 1).error(), "Invalid interaction field: host");
  // For an optional field a value that is not an object means absent, where the required helper
  // reports an error. A present value of the wrong type, such as false below, is an error in both.
  EXPECT_EQ(optional_text_field(json::array(), "host", 10).value(), std::nullopt);
  EXPECT_EQ(optional_text_field(json::parse(R"({"host":null})"), "host", 10).value(), std::nullopt);
  EXPECT_EQ(optional_text_field(json::parse(R"({"host":false})"), "host", 10).error(),
            "Invalid interaction field: host");
}

// compact_json_len_within has to agree byte for byte with dump_compact, because the size limits
// are stated in terms of that text. The cases cover integer extremes, floating-point forms,
// escapes, multi-byte characters, empty containers and nesting.
TEST(InteractionEnvelope, MeasuringMatchesTheCompactTextAndStopsAtTheLimit) {
  const char* texts[] = {
      R"(null)",
      R"(true)",
      R"(false)",
      R"(0)",
      R"(-9223372036854775808)",
      R"(18446744073709551615)",
      R"(1.5)",
      R"(1e300)",
      R"(-0.0)",
      R"(1e-7)",
      R"("")",
      R"("quote \" backslash \\ tab \t nul \u0000 unit \u001f del \u007f é 𝄞")",
      R"({})",
      R"([])",
      R"({"b":[1,{"a":null}],"a":{"":""},"\n":[[],[{}]]})",
  };
  for (const char* text : texts) {
    const json value = json::parse(text);
    const std::size_t size = vorlith_core::json::dump_compact(value).size();
    // Checks both sides of the limit. null is 4 bytes, so a limit of 4 returns 4 and a limit of 3
    // returns nothing. An estimate one byte too high would fail here, and one too low would fail
    // on either line.
    EXPECT_EQ(compact_json_len_within(value, size), size) << text;
    EXPECT_EQ(compact_json_len_within(value, size - 1), std::nullopt) << text;
  }
  // A string that is not valid UTF-8 is measured as the writer replaces it.
  const json invalid = json::array({std::string("a\xff" "b"), json::object({{std::string("\xc3"), 1}})});
  // The bad bytes stand once in a value and once in an object key, since both are written as
  // strings. The expected size comes from the writer itself, so the test does not fix how long the
  // replacement is.
  const std::size_t size = vorlith_core::json::dump_compact(invalid).size();
  EXPECT_EQ(compact_json_len_within(invalid, 1'000), size);

  // Deep nesting is measured without recursion.
  const std::size_t depth = 200'000;
  // The library's parser keeps its own stack, so building this value does not recurse either.
  json deep = json::parse(std::string(depth, '[') + std::string(depth, ']'));
  // 200,000 opening and 200,000 closing brackets make 400,000 bytes, well under the limit given.
  // The whole value is therefore walked to its deepest level and back instead of being cut off
  // early.
  EXPECT_EQ(compact_json_len_within(deep, 1'000'000), 2 * depth);
  json params = with_ids("{}");
  // Moved, not copied. Copying a nlohmann::json value descends through its nested arrays
  // recursively, and 200,000 levels could exhaust the stack in the test itself.
  params["deep"] = std::move(deep);
  // The 400,000 bytes exceed 65,536, so the request is refused on size, and the refusal must come
  // without overflowing the stack.
  EXPECT_EQ(parse_interaction_request(kCommand, params).error(),
            "Interaction request is too large or malformed");
}

// ------------------------------------------------------------ questions

TEST(InteractionQuestions, BoundsAndShapes) {
  // extra is appended inside the object and so must start with its own comma. The defaults are
  // valid, which leaves the id or the extra field as the one thing a case tests.
  auto question = [](std::string_view id, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","header":"h","question":"q?")" + std::string(extra) + "}";
  };
  // Ids run q0, q1 and so on without repeats, because a duplicate id has its own error and would
  // hide the result of the count check.
  auto list = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + question("q" + std::to_string(i));
    return out + "]";
  };
  // Builds 33 options labelled l0 to l32, each with valid text, so that their number is what gets
  // the list refused.
  const std::string labels33 = [] {
    std::string out = "[";
    for (int i = 0; i < 33; ++i) out += std::string(i ? "," : "") + R"({"label":"l)" + std::to_string(i) + R"(","description":""})";
    return out + "]";
  }();
  // Four messages separate the stages. A value of the wrong shape gives "Invalid interaction
  // questions", then come the count of 1 to 16, the id and texts, and the options. Some rules
  // differ by field: an empty header is accepted while an empty question is not, and null options
  // mean none while an empty list is an error.
  struct Case {
    std::string questions;
    std::string expected;
  } cases[] = {
      {list(1), "ok"},
      {list(16), "ok"},
      {list(0), "Invalid question count"},
      {list(17), "Invalid question count"},
      {"[" + question("a") + "," + question("a") + "]", "Invalid question identity or text"},
      {"[" + question("") + "]", "Invalid question identity or text"},
      {"[" + question(std::string(256, 'i')) + "]", "ok"},
      {"[" + question(std::string(257, 'i')) + "]", "Invalid question identity or text"},
      {R"([{"id":"a","header":"","question":"q"}])", "ok"},
      {R"([{"id":"a","header":")" + std::string(257, 'h') + R"(","question":"q"}])", "Invalid question identity or text"},
      {R"([{"id":"a","header":"h","question":""}])", "Invalid question identity or text"},
      {R"([{"id":"a","header":"h","question":")" + std::string(8'193, 'q') + R"("}])",
       "Invalid question identity or text"},
      {"[" + question("a", R"(,"options":[])") + "]", "Invalid question options"},
      {"[" + question("a", R"(,"options":null)") + "]", "ok"},
      {"[" + question("a", R"(,"options":[{"label":"x","description":"d"},["x","e"]])") + "]",
       "Invalid question options"},
      {"[" + question("a", R"(,"options":[{"label":"","description":"d"}])") + "]", "Invalid question options"},
      {"[" + question("a", R"(,"options":[["l",")" + std::string(4'097, 'd') + R"("]])") + "]",
       "Invalid question options"},
      {"[" + question("a", R"(,"options":[[")" + std::string(2'049, 'l') + R"(",""]])") + "]",
       "Invalid question options"},
      {"[" + question("a", R"(,"options":)" + labels33) + "]", "Invalid question options"},
      // The first failing question decides the message.
      {"[" + question("a", R"(,"options":[])") + "," + question("a") + "]", "Invalid question options"},
      {R"("questions")", "Invalid interaction questions"},
      {R"(null)", "Invalid interaction questions"},
      {R"([{"id":"a","header":"h"}])", "Invalid interaction questions"},
      {R"([{"id":"a","header":"h","question":"q","isSecret":"yes"}])", "Invalid interaction questions"},
      {R"([["a","h"]])", "Invalid interaction questions"},
      {R"([["a","h","q",false,false,null,"seventh"]])", "Invalid interaction questions"},
      {R"([{"id":"a","header":"h","question":"q","options":[["l","d","x"]]}])", "Invalid interaction questions"},
      // A shape error anywhere comes before the count.
      {list(16).substr(0, list(16).size() - 1) + R"(,7])", "Invalid interaction questions"},
  };
  // The case with a trailing 7 has 17 entries, so it breaks both the shape and the count. It
  // expects the shape message, which shows that the whole list is read before it is counted.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(kQuestions, R"({"questions":)" + c.questions + "}"), c.expected) << c.questions;
  // Leaving questions out gives the same message as null or a string.
  EXPECT_EQ(outcome(kQuestions, "{}"), "Invalid interaction questions");
}

// A question may be an object or an array in the order id, header, question, isSecret, isOther,
// options; an option may be an object or a label and description pair. The forms can be mixed in
// one request, and array fields after the third may be left off.
TEST(InteractionQuestions, ObjectAndArrayFormsRead) {
  auto request = parsed(kQuestions, R"({"command":"ls","grantRoot":"/w","questions":[
      ["q","h","text?"],
      {"id":"p","header":"","question":"pick","isSecret":true,"isOther":true,"unknown":1,
       "options":[{"label":"a","description":"first","extra":true},["b",""]]},
      ["r","h","which",false,true,[["x","y"]]]]})");
  EXPECT_EQ(request.kind, InteractionKind::Questions);
  // Questions have no prepared choices or responses. The response is built later from the texts in
  // the user's answer.
  EXPECT_TRUE(request.choices.empty());
  EXPECT_TRUE(request.responses.empty());
  // command and grantRoot are given in the params but not taken over, because they have no meaning
  // for this kind.
  EXPECT_FALSE(request.command);
  EXPECT_FALSE(request.scope);
  ASSERT_EQ(request.questions.size(), 3u);
  // The three-element form leaves the rest at its defaults: both flags false and no options, which
  // differs from an empty list of options.
  EXPECT_EQ(request.questions[0], (InteractionQuestion{"q", "h", "text?", false, false, std::nullopt}));
  // The unknown keys in the question and in its option are ignored. The second option uses the
  // array form with an empty description, which is valid.
  EXPECT_EQ(request.questions[1],
            (InteractionQuestion{"p", "", "pick", true, true,
                                 std::vector<InteractionOption>{{"a", "first"}, {"b", ""}}}));
  // The flags false and true stand next to each other in the array, so swapping the two positions
  // when reading would fail here.
  EXPECT_EQ(request.questions[2],
            (InteractionQuestion{"r", "h", "which", false, true, std::vector<InteractionOption>{{"x", "y"}}}));
}

// ------------------------------------------------------------ approvals

TEST(InteractionApprovals, DefaultDecisionsGiveFourChoices) {
  auto command = parsed(kCommand, R"({"command":"make test","cwd":"/w"})");
  EXPECT_EQ(command.kind, InteractionKind::Command);
  EXPECT_EQ(command.command, "make test");
  EXPECT_FALSE(command.scope);
  // Ids are the positions in the list written as decimal text. An answer names a choice by this
  // id, not by its action.
  EXPECT_EQ(choice_ids(command), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(actions(command), (std::vector<std::string>{"allow_once", "allow_session", "decline", "cancel"}));
  // Response i belongs to choice i, so the two lists must stay the same length and in the same
  // order. The action names shown to the user differ from the wire words: allow_once is sent as
  // accept.
  EXPECT_EQ(responses(command),
            "{\"decision\":\"accept\"}\n{\"decision\":\"acceptForSession\"}\n{\"decision\":\"decline\"}\n"
            "{\"decision\":\"cancel\"}\n");
  for (const auto& choice : command.choices) EXPECT_FALSE(choice.scope);
  // Null counts as not given and yields the same four defaults. An empty list does not; it is an
  // error in the failure table.
  EXPECT_EQ(parsed(kCommand, R"({"availableDecisions":null})").choices, command.choices);

  auto file = parsed(kFileChange, R"({"grantRoot":"/w"})");
  EXPECT_EQ(file.kind, InteractionKind::FileChange);
  // A requested root changes the first action from allow_once to allow_requested, because
  // accepting now covers more than the single change. The other three stay the same.
  EXPECT_EQ(actions(file), (std::vector<std::string>{"allow_requested", "allow_session", "decline", "cancel"}));
  EXPECT_EQ(file.scope, json::parse(R"({"write":"/w"})"));
  // The helper gives the same value as the parser puts in the request, so other code can build a
  // matching scope from a path.
  EXPECT_EQ(grant_root_scope("/w"), json::parse(R"({"write":"/w"})"));

  // With neither a root nor a context, there is no scope and file_changes stays unset. That unset
  // state later blocks approval, as the answer tests show.
  auto plain_file = parsed(kFileChange, "{}");
  EXPECT_EQ(actions(plain_file)[0], "allow_once");
  EXPECT_FALSE(plain_file.scope);
  EXPECT_FALSE(plain_file.file_changes);

  // A command's extra permissions are its scope, unchanged and of any type;
  // its accept stays a plain allow.
  auto extra = parsed(kCommand, R"({"additionalPermissions":{"network":{"enabled":true}}})");
  EXPECT_EQ(extra.scope, json::parse(R"({"network":{"enabled":true}})"));
  EXPECT_EQ(actions(extra)[0], "allow_once");
  EXPECT_EQ(parsed(kCommand, R"({"additionalPermissions":[1]})").scope, json::parse("[1]"));
  // Null again means absent, so the scope is unset and does not hold a JSON null.
  EXPECT_FALSE(parsed(kCommand, R"({"additionalPermissions":null})").scope);
}

TEST(InteractionApprovals, DecisionListsAndTheirFailures) {
  // Sixteen entries is the largest list accepted. The case for seventeen drops the closing bracket
  // from this text and appends one more entry, so the two differ by that entry alone.
  const std::string sixteen = [] {
    std::string out = "[";
    for (int i = 0; i < 16; ++i) out += i ? ",\"decline\"" : "\"decline\"";
    return out + "]";
  }();
  // A bad list and a bad entry have different messages. Empty, non-array or over 16 entries is
  // "Invalid interaction decisions"; an unknown word, a wrong type or an object with a second key
  // is "Unsupported interaction decision". Command rules belong to command approvals: a file
  // change refuses one even when it equals the proposal.
  struct Case {
    std::string_view method;
    std::string params;
    std::string expected;
  } cases[] = {
      {kCommand, R"({"availableDecisions":[]})", "Invalid interaction decisions"},
      {kCommand, R"({"availableDecisions":"accept"})", "Invalid interaction decisions"},
      {kCommand, R"({"availableDecisions":{"accept":null}})", "Invalid interaction decisions"},
      {kCommand, R"({"availableDecisions":)" + sixteen + "}", "ok"},
      {kCommand, R"({"availableDecisions":)" + sixteen.substr(0, sixteen.size() - 1) + ",\"decline\"]}",
       "Invalid interaction decisions"},
      {kCommand, R"({"availableDecisions":["accept","maybe"]})", "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":[1]})", "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":[null]})", "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":["Accept"]})", "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":[{}]})", "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":[{"other":{}}]})", "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":[{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]},"x":1}],
                     "proposedExecpolicyAmendment":["ls"]})",
       "Unsupported interaction decision"},
      {kCommand, R"({"availableDecisions":[{"acceptWithExecpolicyAmendment":["execpolicy_amendment"]}]})",
       "Unsupported interaction decision"},
      {kFileChange, R"({"availableDecisions":[{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]}}],
                        "proposedExecpolicyAmendment":["ls"]})",
       "Unsupported interaction decision"},
      {kFileChange, R"({"availableDecisions":["decline","maybe"]})", "Unsupported interaction decision"},
      {kCommand, R"({"command":""})", "Invalid interaction field: command"},
      {kCommand, R"({"command":")" + std::string(32'769, 'c') + R"("})", "Invalid interaction field: command"},
      {kFileChange, R"({"command":")" + std::string(32'768, 'c') + R"("})", "ok"},
      {kFileChange, R"({"grantRoot":""})", "Invalid interaction field: grantRoot"},
      {kFileChange, R"({"grantRoot":")" + std::string(4'097, 'g') + R"("})", "Invalid interaction field: grantRoot"},
      // The command is read before the decisions.
      {kCommand, R"({"command":1,"availableDecisions":[]})", "Invalid interaction field: command"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.method, c.params), c.expected) << c.params;

  // Repeated decisions are kept, not merged. The two declines have ids 0 and 2 and the same
  // response, so positions stay in step with the list that was sent.
  auto repeated = parsed(kFileChange, R"({"availableDecisions":["decline","cancel","decline"]})");
  EXPECT_EQ(choice_ids(repeated), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(actions(repeated), (std::vector<std::string>{"decline", "cancel", "decline"}));
  EXPECT_EQ(responses(repeated), "{\"decision\":\"decline\"}\n{\"decision\":\"cancel\"}\n{\"decision\":\"decline\"}\n");
}

TEST(InteractionApprovals, PolicyAmendmentsMatchTheProposal) {
  // The extra key "comment" sits beside the amendment on purpose: the choice must still be
  // accepted, and the key must be gone from the response.
  const std::string exec_choice =
      R"({"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["npm","test"],"comment":"dropped"}})";
  auto exec = parsed(kCommand, R"({"proposedExecpolicyAmendment":["npm","test"],"availableDecisions":["decline",)" +
                                   exec_choice + "]}");
  // The rule choice is listed second, so its id is 1 and its response is responses[1]. Its scope
  // is the list of command words the user is asked to allow.
  EXPECT_EQ(actions(exec), (std::vector<std::string>{"decline", "allow_command_rule"}));
  EXPECT_EQ(exec.choices[1].id, "1");
  EXPECT_EQ(exec.choices[1].scope, json::parse(R"(["npm","test"])"));
  // The response is rebuilt from the amendment, not echoed from the params, which is why "comment"
  // does not come back.
  EXPECT_EQ(vorlith_core::json::dump_compact(exec.responses[1]),
            R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["npm","test"]}}})");

  const std::string network_allow = R"({"host":"example.com","action":"allow"})";
  const std::string network_deny = R"({"host":"example.com","action":"deny"})";
  // The proposals are listed deny first and the decisions allow first. Both are accepted, so a
  // network choice has to equal some proposal, not the one at its own position.
  auto network = parsed(kCommand, R"({"proposedNetworkPolicyAmendments":[)" + network_deny + "," + network_allow +
                                      R"(],"availableDecisions":[
          {"applyNetworkPolicyAmendment":{"network_policy_amendment":)" +
                                      network_allow + R"(,"x":1}},
          {"applyNetworkPolicyAmendment":{"network_policy_amendment":)" +
                                      network_deny + "}}]}");
  // The rule's own action field decides between the two names; the decision key is the same for
  // both.
  EXPECT_EQ(actions(network), (std::vector<std::string>{"allow_network_rule", "deny_network_rule"}));
  EXPECT_EQ(network.choices[0].scope, json::parse(network_allow));
  // The keys come out as action, host although the input had host first, because JSON objects are
  // stored sorted. The extra x is dropped as in the command rule.
  EXPECT_EQ(vorlith_core::json::dump_compact(network.responses[0]),
            R"({"decision":{"applyNetworkPolicyAmendment":{"network_policy_amendment":{"action":"allow","host":"example.com"}}}})");

  // Puts any two JSON texts in as proposal and amendment, so a case can make them equal and still
  // malformed.
  auto exec_case = [](std::string_view proposed, std::string_view amendment) {
    return R"({"proposedExecpolicyAmendment":)" + std::string(proposed) +
           R"(,"availableDecisions":[{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":)" +
           std::string(amendment) + "}}]}";
  };
  auto network_case = [](std::string_view proposed, std::string_view amendment) {
    return R"({"proposedNetworkPolicyAmendments":)" + std::string(proposed) +
           R"(,"availableDecisions":[{"applyNetworkPolicyAmendment":{"network_policy_amendment":)" +
           std::string(amendment) + "}}]}";
  };
  // Being equal to the proposal is not enough. A command rule must also be a non-empty list of
  // non-empty strings, so [] against [] fails. A network rule must have the action allow or deny
  // and a host of at most 4,096 bytes. The bare string "allow" lacks both fields and reports the
  // action, so the action is read before the host.
  struct Case {
    std::string params;
    std::string expected;
  } cases[] = {
      {exec_case(R"(["npm","test"])", R"(["npm","tests"])"), "Policy choice does not match the proposed command rule"},
      {exec_case(R"(["npm","test"])", R"(["npm"])"), "Policy choice does not match the proposed command rule"},
      {exec_case("[]", "[]"), "Policy choice does not match the proposed command rule"},
      {exec_case(R"(["npm",""])", R"(["npm",""])"), "Policy choice does not match the proposed command rule"},
      {exec_case(R"(["npm",1])", R"(["npm",1])"), "Policy choice does not match the proposed command rule"},
      {exec_case("null", "null"), "Policy choice does not match the proposed command rule"},
      {exec_case(R"("npm")", R"("npm")"), "Policy choice does not match the proposed command rule"},
      {network_case("[" + network_allow + "]", R"({"host":"other.com","action":"allow"})"),
       "Policy choice does not match the proposed network rule"},
      {network_case("[]", network_allow), "Policy choice does not match the proposed network rule"},
      {network_case(network_allow, network_allow), "Policy choice does not match the proposed network rule"},
      {network_case(R"([{"host":"h","action":"maybe"}])", R"({"host":"h","action":"maybe"})"),
       "Invalid network rule action"},
      {network_case(R"([{"host":"h"}])", R"({"host":"h"})"), "Invalid network rule action"},
      {network_case(R"(["allow"])", R"("allow")"), "Invalid network rule action"},
      {network_case(R"([{"action":"allow"}])", R"({"action":"allow"})"), "Invalid interaction field: host"},
      {network_case(R"([{"action":"deny","host":""}])", R"({"action":"deny","host":""})"),
       "Invalid interaction field: host"},
      {network_case(R"([{"action":"deny","host":")" + std::string(4'097, 'h') + R"("}])",
                    R"({"action":"deny","host":")" + std::string(4'097, 'h') + R"("})"),
       "Invalid interaction field: host"},
      // The first failing entry decides.
      {R"({"availableDecisions":["maybe",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["x"]}}]})",
       "Unsupported interaction decision"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(kCommand, c.params), c.expected) << c.params;

  // Numbers compare as the JSON library compares them.
  EXPECT_EQ(outcome(kCommand, network_case(R"([{"host":"h","action":"allow","port":1}])",
                                           R"({"host":"h","action":"allow","port":1.0})")),
            "ok");
}

// ------------------------------------------------------------ permissions

TEST(InteractionPermissions, ProfilesGiveThreeChoices) {
  // availableDecisions is not read for this kind: a string there would fail an approval of a
  // command or file change, but has no effect here.
  auto empty = parsed(kPermissions, R"({"permissions":{},"availableDecisions":"ignored"})");
  EXPECT_EQ(empty.kind, InteractionKind::Permissions);
  // These ids are words, not positions, so an answer of "0" does not fit a permissions request.
  EXPECT_EQ(choice_ids(empty), (std::vector<std::string>{"turn", "session", "decline"}));
  EXPECT_EQ(actions(empty), (std::vector<std::string>{"allow_turn", "allow_session", "decline"}));
  // There is no separate wire form for a refusal. Declining sends empty permissions with the scope
  // turn, which for an empty profile is the same text as allowing the turn.
  EXPECT_EQ(responses(empty),
            "{\"permissions\":{},\"scope\":\"turn\"}\n{\"permissions\":{},\"scope\":\"session\"}\n"
            "{\"permissions\":{},\"scope\":\"turn\"}\n");
  // An empty profile is still a scope, an empty object, and not an unset one.
  EXPECT_EQ(empty.scope, json::object());

  // Written compactly with its keys in sorted order, so this text can be compared directly with
  // the dumped responses below.
  const std::string profile = R"({"fileSystem":{"write":["/w"]},"network":{"enabled":true}})";
  auto both = parsed(kPermissions, R"({"permissions":)" + profile + "}");
  EXPECT_EQ(both.scope, json::parse(profile));
  // Both allow responses carry the profile unchanged and differ in their scope word alone. The
  // decline response carries none of it.
  EXPECT_EQ(responses(both), "{\"permissions\":" + profile + ",\"scope\":\"turn\"}\n{\"permissions\":" + profile +
                                 ",\"scope\":\"session\"}\n{\"permissions\":{},\"scope\":\"turn\"}\n");
  // The requested scope is held once on the request. Choices have a scope of their own just for
  // rule amendments.
  for (const auto& choice : both.choices) EXPECT_FALSE(choice.scope);

  // One unknown key refuses the whole profile, even beside a valid one. Dropping the key instead
  // would show the user less than was asked for.
  EXPECT_EQ(outcome(kPermissions, R"({"permissions":{"network":{},"disk":{}}})"),
            "Unsupported requested permission scope");
  EXPECT_EQ(outcome(kPermissions, R"({"permissions":"all"})"), "Invalid requested permission profile");
  EXPECT_EQ(outcome(kPermissions, R"({"permissions":[]})"), "Invalid requested permission profile");
  EXPECT_EQ(outcome(kPermissions, "{}"), "Invalid requested permission profile");
  // This check looks at the key names and not at what they hold, so a number under network passes.
  // Names compare with case, so Network does not.
  EXPECT_TRUE(check_permission_profile(json::parse(R"({"network":1})")));
  EXPECT_FALSE(check_permission_profile(json::parse(R"({"Network":1})")));
}

// ------------------------------------------------------------ context

TEST(InteractionContext, FileApprovalReadsItsChanges) {
  // Covers the three kinds of change, with a rename given as an update that has a move_path. A
  // null move_path reads as no move, and an empty diff is valid.
  auto request = parsed(kFileChange, R"({"grantRoot":"/w"})", file_context(R"([
      {"path":"new.txt","kind":{"type":"add"},"diff":"+new\n"},
      {"path":"old.txt","kind":{"type":"delete"},"diff":""},
      {"path":"a.txt","kind":{"type":"update","move_path":"b.txt"},"diff":"@@\n"},
      {"path":"c.txt","kind":{"type":"update","move_path":null},"diff":"@@ c\n"}])"));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(request.file_changes);
  EXPECT_EQ(*request.file_changes, (std::vector<InteractionFileChange>{
                                       {"new.txt", FileChangeKind::Add, std::nullopt, "+new\n"},
                                       {"old.txt", FileChangeKind::Delete, std::nullopt, ""},
                                       {"a.txt", FileChangeKind::Update, "b.txt", "@@\n"},
                                       {"c.txt", FileChangeKind::Update, std::nullopt, "@@ c\n"},
                                   }));
  // The first action still follows from grantRoot; having the changes at hand does not turn it
  // back into allow_once.
  EXPECT_EQ(actions(request)[0], "allow_requested");
}

TEST(InteractionContext, MismatchesAndBadChanges) {
  // Builds n valid changes with the paths f0, f1 and so on, so that the count is the one thing
  // that varies.
  auto changes_of = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(","kind":{"type":"add"},"diff":""})";
    return out + "]";
  };
  const std::string ok_context = file_context(kOneChange);
  // The context must have the request's thread, turn and item ids, the type fileChange and the
  // status inProgress; a failure there gives one shared message. After that 1 to 128 changes are
  // read. A type of 18 characters fails as a field that is too long, while the short "rename" gets
  // as far as the unknown kind.
  struct Case {
    std::string_view method;
    std::string context;
    std::string expected;
  } cases[] = {
      {kCommand, ok_context, "File approval context does not match the original execution"},
      {kFileChange, file_context(kOneChange, "completed"), "File approval context does not match the original execution"},
      {kFileChange, file_context(kOneChange, "inProgress", "other"),
       "File approval context does not match the original execution"},
      {kFileChange, R"({"threadId":"th2","turnId":"tu","item":{"id":"it","type":"fileChange","status":"inProgress","changes":[]}})",
       "File approval context does not match the original execution"},
      {kFileChange, R"({"threadId":"th","item":{"id":"it","type":"fileChange","status":"inProgress","changes":[]}})",
       "File approval context does not match the original execution"},
      {kFileChange, R"({"threadId":"th","turnId":"tu","item":{"id":"it","type":"commandExecution","status":"inProgress"}})",
       "File approval context does not match the original execution"},
      {kFileChange, R"([])", "File approval context does not match the original execution"},
      {kFileChange, file_context(changes_of(1)), "ok"},
      {kFileChange, file_context(changes_of(128)), "ok"},
      {kFileChange, file_context(changes_of(0)), "Invalid file approval changes"},
      {kFileChange, file_context(changes_of(129)), "Invalid file approval changes"},
      {kFileChange, file_context(R"({"path":"a"})"), "Invalid file approval changes"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"rename"},"diff":""}])"), "Unknown file change kind"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"Add"},"diff":""}])"), "Unknown file change kind"},
      {kFileChange, file_context(R"([{"path":"a","kind":{},"diff":""}])"), "Invalid interaction field: type"},
      {kFileChange, file_context(R"([{"path":"a","kind":"add","diff":""}])"), "Invalid interaction field: type"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"updateupdateupdate"},"diff":""}])"),
       "Invalid interaction field: type"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"add"}}])"), "File change diff is missing"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"add"},"diff":null}])"), "File change diff is missing"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"add","move_path":"b"},"diff":""}])"),
       "Unexpected file move"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"delete","move_path":"b"},"diff":""}])"),
       "Unexpected file move"},
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"update","move_path":""},"diff":""}])"),
       "Invalid interaction field: move_path"},
      {kFileChange, file_context(R"([{"kind":{"type":"add"},"diff":""}])"), "Invalid interaction field: path"},
      {kFileChange, file_context(R"([{"path":")" + std::string(4'097, 'p') + R"(","kind":{"type":"add"},"diff":""}])"),
       "Invalid interaction field: path"},
      // Changes are read in order; the first bad one decides.
      {kFileChange, file_context(R"([{"path":"a","kind":{"type":"add"}},{"path":"b","kind":{"type":"rename"},"diff":""}])"),
       "File change diff is missing"},
  };
  // The params are {} so that the context alone decides. The printed text is cut to 200 characters
  // because some contexts hold thousands.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.method, "{}", c.context), c.expected) << c.context.substr(0, 200);
  // A context that is valid for a file change is refused for other kinds, not ignored. Here the
  // permissions are valid, so the context is the cause.
  EXPECT_EQ(outcome(kPermissions, R"({"permissions":{}})", ok_context),
            "File approval context does not match the original execution");
  EXPECT_EQ(outcome(kQuestions, R"({"questions":[["q","h","?"]]})", ok_context),
            "File approval context does not match the original execution");
  // The kind's own reading comes first.
  EXPECT_EQ(outcome(kPermissions, "{}", ok_context), "Invalid requested permission profile");
}

TEST(InteractionContext, ContextIsAtMost262144CompactBytes) {
  json context = json::parse(file_context(R"([{"path":"a","kind":{"type":"update"},"diff":""}])"));
  // Measured with an empty diff, so filling it with 262,144 minus this many one-byte letters lands
  // exactly on the limit.
  const std::size_t overhead = vorlith_core::json::dump_compact(context).size();
  context["item"]["changes"][0]["diff"] = std::string(262'144 - overhead, 'd');
  const json params = with_ids("{}");
  // The context is four times as large as the params may be, so it has to be measured against its
  // own limit and not added to the params.
  auto accepted = parse_interaction_request(kFileChange, params, &context);
  ASSERT_TRUE(accepted) << accepted.error();
  // Checks that the diff arrives whole. A shortened one would have the user approve a patch they
  // had not fully seen.
  EXPECT_EQ(accepted->file_changes->at(0).diff.size(), 262'144 - overhead);
  context["item"]["changes"][0]["diff"] = std::string(262'144 - overhead + 1, 'd');
  // One byte more is refused with the general mismatch message, so a caller cannot tell from the
  // text that size was the reason.
  EXPECT_EQ(parse_interaction_request(kFileChange, params, &context).error(),
            "File approval context does not match the original execution");
}

// ------------------------------------------------------------ answers

TEST(InteractionAnswers, QuestionsAnswersAreChecked) {
  // The three questions have different rules. q takes its listed options alone, free has no
  // options and takes text, and other lists an option but accepts typed text through isOther.
  auto request = parsed(kQuestions, R"({"questions":[
      {"id":"q","header":"h","question":"pick","options":[["a",""],["b",""]]},
      {"id":"free","header":"h","question":"anything"},
      {"id":"other","header":"h","question":"pick or type","isOther":true,"options":[["x",""]]}]})");
  // One byte over the longest answer text allowed.
  const std::string big_text(8'193, 't');
  // One text more than an answer may hold. The texts are short, so their number is what gets it
  // refused.
  const std::string texts33 = [] {
    std::string out = "[";
    for (int i = 0; i < 33; ++i) out += i ? ",\"t\"" : "\"t\"";
    return out + "]";
  }();
  // The number of keys is checked before the keys. Two or four entries for three questions give
  // "must match", while three entries with oops in place of other give "missing". Several picks
  // keep their order, as in b, a, and an empty list is valid. The response sorts its keys, so free
  // comes before q.
  struct Case {
    std::string answers;
    std::string expected;
  } cases[] = {
      {R"({"q":["b","a"],"free":["hello"],"other":["typed"]})",
       R"({"answers":{"free":{"answers":["hello"]},"other":{"answers":["typed"]},"q":{"answers":["b","a"]}}})"},
      {R"({"q":[],"free":[],"other":[]})",
       R"({"answers":{"free":{"answers":[]},"other":{"answers":[]},"q":{"answers":[]}}})"},
      {R"({"q":["a"],"free":["x"]})", "Answer must match the original questions"},
      {R"({"q":["a"],"free":["x"],"other":[],"more":[]})", "Answer must match the original questions"},
      {R"({"q":["a"],"free":["x"],"oops":[]})", "Question answer is missing"},
      {R"({"q":["c"],"free":["x"],"other":[]})", "Answer is not one of the requested choices"},
      {R"({"q":["a","A"],"free":["x"],"other":[]})", "Answer is not one of the requested choices"},
      {R"({"q":["a"],"free":)" + texts33 + R"(,"other":[]})", "Answer is too large"},
      {R"({"q":["a"],"free":[")" + big_text + R"("],"other":[]})", "Answer is too large"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_outcome(request, R"({"kind":"questions","answers":)" + c.answers + "}"), c.expected)
        << c.answers.substr(0, 200);

  // An answer of the wrong kind is refused as an unknown choice, since a questions request has no
  // choices to find it in.
  EXPECT_EQ(answer_outcome(request, R"({"kind":"choice","id":"0"})"), "Choice is not part of the original request");
}

TEST(InteractionAnswers, SecretsAndTheResponseBound) {
  // The fourth element marks token as secret. One secret question is enough to flag the whole
  // response, even though x is not secret.
  auto request = parsed(kQuestions, R"({"questions":[["token","h","your token?",true],["x","h","more?"]]})");
  EXPECT_EQ(answer_outcome(request, R"({"kind":"questions","answers":{"token":["s3cret"],"x":[]}})"),
            R"({"answers":{"token":{"answers":["s3cret"]},"x":{"answers":[]}}} secret)");

  // Each text within its bound, the whole response over 65,536 bytes.
  std::string texts = "[";
  // Eight texts of 8,192 bytes make 65,536 bytes before quotes, commas and keys are added. With
  // those the response is 65,614 bytes, so it is the total that fails and not a single text.
  for (int i = 0; i < 8; ++i) texts += (i ? "," : "") + ("\"" + std::string(8'192, 'a') + "\"");
  texts += "]";
  EXPECT_EQ(answer_outcome(request, R"({"kind":"questions","answers":{"token":)" + texts + R"(,"x":[]}})"),
            "Answer is too large");
  // Replaces the first quote and its 8,192 letters, 8,193 characters from index 1, with a quote
  // and 8,000 letters. The closing quote stays in place. The response shrinks by 192 bytes to
  // 65,422 and fits.
  texts.replace(1, 8'193, "\"" + std::string(8'000, 'a'));
  EXPECT_NE(answer_outcome(request, R"({"kind":"questions","answers":{"token":)" + texts + R"(,"x":[]}})"),
            "Answer is too large");
}

TEST(InteractionAnswers, ChoicesAreTakenFromTheRequest) {
  // Read without a context, so the request does not hold the changes. It still parses and lists
  // four choices; the restriction applies when one is picked.
  auto file = parsed(kFileChange, R"({"grantRoot":"/w"})");
  // Both allowing choices are refused while the changes are unknown, because the user would be
  // approving a patch that was not shown.
  EXPECT_EQ(answer_outcome(file, R"({"kind":"choice","id":"0"})"),
            "File changes are unavailable; approval requires the exact proposed patch");
  EXPECT_EQ(answer_outcome(file, R"({"kind":"choice","id":"1"})"),
            "File changes are unavailable; approval requires the exact proposed patch");
  // Declining and cancelling need no view of the changes, so they work even then. Otherwise a
  // request without a context could not be closed.
  EXPECT_EQ(answer_outcome(file, R"({"kind":"choice","id":"2"})"), R"({"decision":"decline"})");
  EXPECT_EQ(answer_outcome(file, R"({"kind":"choice","id":"3"})"), R"({"decision":"cancel"})");
  EXPECT_EQ(answer_outcome(file, R"({"kind":"choice","id":"4"})"), "Choice is not part of the original request");
  // The action name is not an id. Taking it as one would be ambiguous for a list with repeated
  // decisions.
  EXPECT_EQ(answer_outcome(file, R"({"kind":"choice","id":"decline"})"), "Choice is not part of the original request");
  EXPECT_EQ(answer_outcome(file, R"({"kind":"questions","answers":{}})"), "Answer must match the original questions");

  // The same choice 0 is accepted once the context has supplied the changes.
  auto shown = parsed(kFileChange, "{}", file_context(kOneChange));
  EXPECT_EQ(answer_outcome(shown, R"({"kind":"choice","id":"0"})"), R"({"decision":"accept"})");

  // The rule sits between two declines, so looking up a response by action or by a wrong index
  // would show in the answers below.
  auto command = parsed(kCommand, R"({"proposedExecpolicyAmendment":["ls"],"availableDecisions":["decline",
      {"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]}},"decline"]})");
  // The response is the one prepared when the request was read. The answer carries just an id, so
  // it cannot alter the rule being accepted.
  EXPECT_EQ(answer_outcome(command, R"({"kind":"choice","id":"1"})"),
            R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]}}})");
  EXPECT_EQ(answer_outcome(command, R"({"kind":"choice","id":"2"})"), R"({"decision":"decline"})");

  auto permissions = parsed(kPermissions, R"({"permissions":{"network":{"enabled":true}}})");
  EXPECT_EQ(answer_outcome(permissions, R"({"kind":"choice","id":"session"})"),
            R"({"permissions":{"network":{"enabled":true}},"scope":"session"})");
  // Declining returns empty permissions instead of the profile that was requested.
  EXPECT_EQ(answer_outcome(permissions, R"({"kind":"choice","id":"decline"})"), R"({"permissions":{},"scope":"turn"})");
  EXPECT_EQ(answer_outcome(permissions, R"({"kind":"choice","id":"0"})"), "Choice is not part of the original request");
}

TEST(InteractionAnswers, AnswersReadAsTaggedRecords) {
  // kind selects the variant wherever it stands in the object, here after id, and the unknown key
  // extra is ignored.
  EXPECT_EQ(answer_of(R"({"id":"2","kind":"choice","extra":1})"), (InteractionAnswer{InteractionAnswer::Choice{"2"}}));
  EXPECT_EQ(answer_of(R"({"kind":"questions","answers":{"q":["a","b"]}})"),
            (InteractionAnswer{InteractionAnswer::Questions{{{"q", {"a", "b"}}}}}));
  // A missing id, an answer given as a bare string instead of a list, and an unknown kind must
  // each fail on reading, before validation sees them.
  EXPECT_FALSE(record::from_text<InteractionAnswer>(R"({"kind":"choice"})"));
  EXPECT_FALSE(record::from_text<InteractionAnswer>(R"({"kind":"questions","answers":{"q":"a"}})"));
  EXPECT_FALSE(record::from_text<InteractionAnswer>(R"({"kind":"other","id":"1"})"));
}

// ------------------------------------------------------------ determinism

TEST(InteractionDeterminism, TheSameInputGivesTheSameResult) {
  // The objects have their keys out of order, b before a and z before a, so that a result
  // depending on input order or on unordered storage has a chance to show.
  const std::pair<std::string_view, std::string> inputs[] = {
      {kCommand, R"({"additionalPermissions":{"b":1,"a":2},"proposedExecpolicyAmendment":["git","status"],
                     "availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["git","status"]}}]})"},
      {kPermissions, R"({"permissions":{"network":{"z":1,"a":[2]}}})"},
      {kQuestions, R"({"questions":[["q","h","?",false,false,[["a","b"]]]]})"},
  };
  for (const auto& [method, params] : inputs) {
    auto first = parsed(method, params), second = parsed(method, params);
    EXPECT_EQ(first, second);
    // Compared as text as well, because JSON equality treats 1 and 1.0 as equal, while the bytes
    // sent would differ.
    EXPECT_EQ(responses(first), responses(second));
  }
  // Repeats the check with a context, which the table above does not carry.
  auto first = parsed(kFileChange, "{}", file_context(kOneChange));
  EXPECT_EQ(first, parsed(kFileChange, "{}", file_context(kOneChange)));
}

}  // namespace
