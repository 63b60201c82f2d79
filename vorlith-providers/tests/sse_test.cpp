// vorlith-tests: one thread
#include "vorlith_providers/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlith_providers {
namespace {

// One chunk handed to the splitter and what that call must give back.
struct Step {
  std::string chunk;
  // The lines completed by this chunk, in order and without their line ends; empty when the chunk
  // completes none.
  std::vector<std::string> lines;
  std::optional<std::string> error;  // the display text when the call fails
};

// The steps of a case run in order on one shared buffer, so a later step depends on what the
// earlier ones left in it. A step with an error is the last one run.
struct SplitCase {
  std::string name;
  std::vector<Step> steps;
};

constexpr std::string_view kTooLong = "[PARSE_ERROR] Upstream SSE event exceeded the size limit";
constexpr std::string_view kInvalidUtf8 = "[PARSE_ERROR] Upstream SSE contains invalid UTF-8";

std::string bytes(std::size_t count, char c = 'a') { return std::string(count, c); }

// Lines end at a line feed and come back trimmed at both ends, Unicode white space included. Text
// is checked as UTF-8 only once its line is complete, which lets a character arrive in pieces.
TEST(SplitSseLines, ChunkingsYieldCompleteTrimmedLines) {
  const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
  // The limit counts the bytes of one line without its line feed: kMaxSseLineBytes pass, one more
  // fails whether or not the line feed has come. Complete lines before a tail do not count towards
  // it. With two faults in one chunk, the one that comes first in the stream is reported.
  const std::vector<SplitCase> cases{
      {"one chunk, several lines", {{"data: a\ndata: b\n", {"data: a", "data: b"}, {}}}},
      {"a line over three chunks comes once, with its line feed",
       {{"data: {\"a\"", {}, {}}, {":1", {}, {}}, {"}\nda", {"data: {\"a\":1}"}, {}}, {"ta: x\n", {"data: x"}, {}}}},
      {"a multi-byte character split across chunks",
       {{"data: " + euro.substr(0, 1), {}, {}},
        {euro.substr(1, 1), {}, {}},
        {euro.substr(2) + "\n", {"data: " + euro}, {}}}},
      {"CRLF line then an empty CRLF line", {{"data: x\r\n\r\n", {"data: x", ""}, {}}}},
      {"white space at both ends is trimmed, Unicode included",
       {{" \t data: x \xC2\xA0\xE3\x80\x80\n", {"data: x"}, {}}}},
      {"an empty chunk changes nothing", {{"data", {}, {}}, {"", {}, {}}, {"\n", {"data"}, {}}}},
      {"exactly the limit, then its line feed",
       {{bytes(kMaxSseLineBytes), {}, {}}, {"\n", {bytes(kMaxSseLineBytes)}, {}}}},
      {"exactly the limit with its line feed in one chunk",
       {{bytes(kMaxSseLineBytes) + "\nnext\n", {bytes(kMaxSseLineBytes), "next"}, {}}}},
      {"one byte over the limit without a line feed", {{bytes(kMaxSseLineBytes + 1), {}, std::string(kTooLong)}}},
      {"one byte over the limit with its line feed", {{bytes(kMaxSseLineBytes + 1) + "\n", {}, std::string(kTooLong)}}},
      {"one byte over the limit, reached by a later chunk",
       {{bytes(kMaxSseLineBytes), {}, {}}, {"a", {}, std::string(kTooLong)}}},
      {"a long tail after complete lines counts alone",
       {{"data: x\n" + bytes(kMaxSseLineBytes), {"data: x"}, {}}, {"a", {}, std::string(kTooLong)}}},
      {"invalid UTF-8 is reported only when its line feed arrives",
       {{"data: \xFF", {}, {}}, {"more", {}, {}}, {"\n", {}, std::string(kInvalidUtf8)}}},
      {"a cut character in a complete line is invalid", {{"data: \xE2\x82\n", {}, std::string(kInvalidUtf8)}}},
      {"an invalid line ahead of a too long one in the same chunk fails first",
       {{"data: a\ndata: \xFF\n" + bytes(kMaxSseLineBytes + 1) + "\n", {}, std::string(kInvalidUtf8)}}},
      {"a too long line ahead of an invalid one in the same chunk fails first",
       {{"data: a\n" + bytes(kMaxSseLineBytes + 1) + "\ndata: \xFF\n", {}, std::string(kTooLong)}}},
      {"an invalid line ahead of a too long tail fails first",
       {{"data: \xFF\n" + bytes(kMaxSseLineBytes + 1), {}, std::string(kInvalidUtf8)}}},
      {"an invalid line after one completed from an earlier chunk",
       {{"data: a", {}, {}}, {"b\ndata: \xFF\n", {}, std::string(kInvalidUtf8)}}},
      {"lines after one completed from an earlier chunk",
       {{"data: a", {}, {}}, {"b\r\n\r\ndata: c\n \nd", {"data: ab", "", "data: c", ""}, {}}, {"\n", {"d"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries the unfinished tail from one step to the next; a fresh one per case keeps leftovers
    // out of the following case.
    std::string buffer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      auto lines = split_sse_lines(buffer, step.chunk);
      // A failing call returns the error alone. With "data: a\ndata: \xFF\n" the good first line
      // is not handed out either, and the steps stop here.
      if (step.error) {
        ASSERT_FALSE(lines.has_value());
        EXPECT_EQ(lines.error().display(), *step.error);
        break;
      }
      ASSERT_TRUE(lines.has_value()) << lines.error().display();
      EXPECT_EQ(*lines, step.lines);
    }
  }
}

// The invalid byte after the last line feed causes no error yet: the finished line is returned and
// the tail is kept byte for byte, to be judged when its line feed arrives.
TEST(SplitSseLines, AnUnterminatedTailStaysInTheBufferUnread) {
  std::string buffer;
  auto lines = split_sse_lines(buffer, "data: a\ndata: \xFF");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, std::vector<std::string>{"data: a"});
  EXPECT_EQ(buffer, "data: \xFF");
}

// The strict rule needs "data:" followed by a space and returns the rest as it is, so "data:
// [DONE]" keeps its second space. The lenient rule needs only "data:" and drops the white space
// after it, tabs included.
TEST(DataPayload, StrictAndLenientRules) {
  struct Case {
    std::string line;
    std::optional<std::string> strict;
    std::optional<std::string> lenient;
  };
  // Here {} means that the line is no data line, while "" is a payload that happens to be empty. A
  // bare "data:" is the first to the strict rule and the second to the lenient one.
  const std::vector<Case> cases{
      {"data: {\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}", {}, "{\"a\":1}"},
      {"data:  [DONE]", " [DONE]", "[DONE]"},
      {"data:\t[DONE]", {}, "[DONE]"},
      {"data: [DONE]", "[DONE]", "[DONE]"},
      {"data:", {}, ""},
      {"event: message", {}, {}},
      {": comment", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto strict = strict_data_payload(c.line);
    auto lenient = lenient_data_payload(c.line);
    EXPECT_EQ(strict ? std::optional<std::string>(*strict) : std::nullopt, c.strict);
    EXPECT_EQ(lenient ? std::optional<std::string>(*lenient) : std::nullopt, c.lenient);
  }
}

// The status chooses the kind of error, except that a 402 also needs the type credits_exhausted to
// count as exhausted credits; other 402 answers become plain API errors.
TEST(MapHttpError, StatusAndBodyGiveOneError) {
  std::string html = "<html>";
  while (html.size() < 400) html += "<p>Service Unavailable</p>";
  // The loop stops at 6 + 16 * 26 = 422 bytes, which is cut to 400 here. That is well over the 150
  // characters the 503 case expects to keep.
  html.resize(400);
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::string display;
  };
  // A string in error.message is used even when it is empty. Without one, 401 and 429 fall back to
  // a fixed text, an exhausted 402 to its own sentence, and the 400 case shows the raw body.
  const std::vector<Case> cases{
      {"401 with an empty message", 401, R"({"error":{"message":""}})",
       "[AUTH_ERROR] API key invalid or expired. Please check your API key in Settings. ()"},
      {"401 with plain text", 401, "Unauthorized",
       "[AUTH_ERROR] API key invalid or expired. Please check your API key in Settings. (API key invalid or expired)"},
      {"402 credits_exhausted without a message", 402, R"({"error":{"type":"credits_exhausted"}})",
       "[CREDITS_EXHAUSTED] Your Vorlith Credits are empty"},
      {"402 credits_exhausted with a message", 402, R"({"error":{"type":"credits_exhausted","message":"Top up"}})",
       "[CREDITS_EXHAUSTED] Top up"},
      {"402 with another type", 402, R"({"error":{"type":"billing","message":"Card declined"}})",
       "[API_ERROR] Request failed (402): Card declined"},
      {"402 with no type", 402, R"({"error":{"message":"Pay up"}})", "[API_ERROR] Request failed (402): Pay up"},
      {"429 with a string error", 429, R"({"error":"slow down"})",
       "[RATE_LIMIT] Too many requests. Will retry automatically. (Too many requests)"},
      {"429 with a message", 429, R"({"error":{"message":"Rate limit reached"}})",
       "[RATE_LIMIT] Too many requests. Will retry automatically. (Rate limit reached)"},
      {"503 with a long HTML body", 503, html,
       "[SERVER_ERROR] API server error (503). Will retry automatically. (" + html.substr(0, 150) + ")"},
      {"500 with an empty body", 500, "", "[SERVER_ERROR] API server error (500). Will retry automatically. ()"},
      {"404 with a message", 404, R"({"error":{"message":"No such model","type":"invalid_request_error"}})",
       "[API_ERROR] Request failed (404): No such model"},
      {"400 whose message is not a string", 400, R"({"error":{"message":7}})",
       "[API_ERROR] Request failed (400): {\"error\":{\"message\":7}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_http_error(c.status, c.body).display(), c.display);
  }
}

// The body has 200 characters in 400 bytes. Keeping 150 characters gives 300 bytes, whereas a cut
// at 150 bytes would leave only 75 characters and could split one in other text.
TEST(MapHttpError, TheBodyIsCutAtCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xC3\xA9";  // 'é', two bytes each
  auto error = map_http_error(502, body);
  EXPECT_EQ(error.kind, ProviderError::Kind::ServerError);
  EXPECT_EQ(error.status, 502);
  EXPECT_EQ(error.message, body.substr(0, 300));
}

// The order is that of the map's keys, so the events without a type come first, as "=2" with
// nothing before the sign.
TEST(FormatEventCounts, OneEntryPerTypeInTypeOrder) {
  const std::map<std::string, std::uint32_t> tally{{"response.created", 1}, {"", 2}, {"error", 1}};
  EXPECT_EQ(format_event_counts(tally), (std::vector<std::string>{"=2", "error=1", "response.created=1"}));
}

}  // namespace
}  // namespace vorlith_providers
