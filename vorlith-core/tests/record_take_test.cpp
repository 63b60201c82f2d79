// vorlith-tests: one thread
// Reading a record by taking from the parsed value: the same record or the
// same error as reading by copy, for every shape the reader accepts or
// refuses; the taken strings and values leave the source, which is whole
// again after a refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_core/record_take.hpp"

namespace {

namespace record = vorlith_core::record;

struct Delivery {
  std::string cwd;
  std::string patch;
  std::optional<std::string> branch;
  nlohmann::json extra;
  std::uint32_t count = 0;
  std::string mode;

  bool operator==(const Delivery&) const = default;

  static const auto& record_description() {
    static const auto d = record::describe<Delivery>(
        "Delivery", record::UnknownKeys::Reject, record::field("cwd", &Delivery::cwd),
        record::field("patch", &Delivery::patch), record::field("branch", &Delivery::branch),
        record::field("extra", &Delivery::extra), record::defaulted("count", &Delivery::count),
        record::defaulted("mode", &Delivery::mode, [] { return std::string("apply"); }));
    return d;
  }
};

struct ObjectOnly {
  std::string text;
  bool operator==(const ObjectOnly&) const = default;
  static const auto& record_description() {
    static const auto d = record::describe_object_only<ObjectOnly>("ObjectOnly", record::UnknownKeys::Skip,
                                                                   record::field("text", &ObjectOnly::text));
    return d;
  }
};

template <class T>
void expect_same_as_copy(const std::string& text) {
  SCOPED_TRACE(text);
  const nlohmann::json original = nlohmann::json::parse(text);
  auto copied = record::from_value<T>(original);
  nlohmann::json source = original;
  auto taken = record::take_from_value<T>(source);
  ASSERT_EQ(copied.has_value(), taken.has_value());
  if (copied) {
    EXPECT_EQ(*copied, *taken);
  } else {
    EXPECT_EQ(copied.error().display(), taken.error().display());
    EXPECT_EQ(source, original);  // put back whole
  }
}

TEST(RecordTake, ReadsAndRefusesExactlyAsTheCopyingReader) {
  const char* cases[] = {
      R"({"cwd":"/r","patch":"diff\n","branch":"b","extra":{"k":[1,2]},"count":3,"mode":"m"})",
      R"({"cwd":"/r","patch":"diff","branch":null,"extra":null})",
      R"({"cwd":"/r","patch":"","branch":"","extra":"text"})",
      R"(["/r","diff",null,[1]])",
      R"(["/r","diff","b",{"a":1},7,"push"])",
      R"(["/r","diff","b",{"a":1},7,"push","one too many"])",
      R"(["/r","diff"])",
      R"([])",
      R"({"cwd":"/r","patch":"diff","branch":"b"})",
      R"({"cwd":"/r","patch":5,"branch":"b","extra":1})",
      R"({"cwd":"/r","patch":"diff","branch":7,"extra":1})",
      R"({"cwd":"/r","patch":"diff","branch":"b","extra":1,"bogus":true})",
      R"({"cwd":"/r","patch":"diff","branch":"b","extra":1,"count":-1})",
      R"({"cwd":["/r"],"patch":"diff","branch":"b","extra":1})",
      R"(["/r",{"patch":"x"},"b",1])",
      R"("a string")",
      R"(null)",
      R"(12)",
  };
  for (const char* text : cases) expect_same_as_copy<Delivery>(text);
  for (const char* text : {R"({"text":"t","other":"o"})", R"(["t"])", R"({"text":1})", R"({})"})
    expect_same_as_copy<ObjectOnly>(text);
}

TEST(RecordTake, MovesTheStringsAndValuesOutOfTheSource) {
  const std::string patch(1 << 20, 'p');
  nlohmann::json source = {{"cwd", "/r"}, {"patch", patch}, {"branch", "b"}, {"extra", {{"big", patch}}}};
  const char* before = source["patch"].get_ref<const std::string&>().data();
  auto taken = record::take_from_value<Delivery>(source);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(taken->patch, patch);
  EXPECT_EQ(taken->patch.data(), before);  // the same buffer, not a copy
  EXPECT_EQ(taken->extra, (nlohmann::json{{"big", patch}}));
  EXPECT_EQ(taken->branch, std::optional<std::string>("b"));
  EXPECT_EQ(source["patch"], "");
  EXPECT_TRUE(source["extra"].is_null());
  EXPECT_EQ(source["cwd"], "");

  nlohmann::json array = nlohmann::json::array({"/r", patch, nullptr, 1});
  auto from_array = record::take_from_value<Delivery>(array);
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(from_array->patch, patch);
  EXPECT_EQ(from_array->branch, std::nullopt);
  EXPECT_EQ(array[1], "");
}

}  // namespace
