// The frame reader's request envelopes, read from a real pipe: whatever a
// payload holds, the reader ends with what the strict record reader makes
// of the same text, the same request or the same refusal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vorlith_core/lone_surrogates.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_host/frame.hpp"

namespace {

using vorlith_host::router::FrameError;
using vorlith_host::router::FrameReader;
using vorlith_host::router::RequestFrame;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

std::string length_prefix(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// What the strict reader makes of one payload, as the reader reports it.
std::string strict_outcome(std::string payload) {
  vorlith_core::json::replace_lone_surrogate_escapes(std::span<char>(payload.data(), payload.size()));
  auto frame = vorlith_core::record::from_text<RequestFrame>(payload);
  if (!frame) return FrameError::invalid_json(frame.error()).display();
  return vorlith_core::record::to_text(*frame);
}

std::string outcome_text(const FrameReader::Outcome& outcome) {
  if (const auto* frame = std::get_if<RequestFrame>(&outcome)) return vorlith_core::record::to_text(*frame);
  if (const auto* error = std::get_if<FrameError>(&outcome)) return error->display();
  return "end of input";
}

std::string envelope(std::string_view v, std::string_view id, std::string_view method, std::string_view deadline,
                     std::string_view params) {
  return std::string("{\"v\":") + std::string(v) + ",\"id\":" + std::string(id) + ",\"method\":" +
         std::string(method) + ",\"deadlineMs\":" + std::string(deadline) + ",\"params\":" + std::string(params) + "}";
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::string> envelope_payloads() {
  const std::string id = in_quotes(kId), method = in_quotes("host_status");
  return {
      // The usual shape, and the same members otherwise laid out.
      envelope("3", id, method, "1000", "{}"),
      envelope("3", id, method, "1000", "{}") + " \n",
      envelope("3", id, method, "1000", "{} "),
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":" + method + ",\"deadlineMs\":1000 ,\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"deadlineMs\":1000,\"method\":" + method + ",\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":" + method + ",\"params\":{},\"deadlineMs\":1000}",
      std::string("{\"v\":3, \"id\":") + id + ",\"method\":" + method + ",\"deadlineMs\":1000,\"params\":{}}",
      std::string("{\"params\":{},\"deadlineMs\":5,\"method\":\"x\",\"id\":") + id + ",\"v\":3}",
      std::string(" \r\n\t{ \"v\" : 3 ,\n\"id\"\t:") + id +
          " , \"method\":\"host_status\" , \"deadlineMs\" : 1000 , \"params\" : { } }\n\t ",
      envelope("0", in_quotes(""), in_quotes(""), "0", "{}"),
      envelope("65535", id, method, "18446744073709551615", "{}"),
      envelope("3", in_quotes("a\x7f"), method, "1", "{}"),
      // Params of every kind, read whole.
      envelope("3", id, method, "1000", "null"),
      envelope("3", id, method, "1000", "[]"),
      envelope("3", id, method, "1000", "{\"a\":[1,-2.5e3,true,false,null,\"\\u00e9\\n\"],\"b\":{}}"),
      envelope("3", id, method, "1000", "\"text\""),
      // Space before the value is not part of it, in either layout.
      envelope("3", id, method, "1000", "\t{}"),
      envelope("3", id, method, "1000", " \n{\"a\":1}"),
      envelope("3", id, method, "1000", "\r null"),
      std::string("{\"params\":\t{},\"deadlineMs\":5,\"method\":\"x\",\"id\":") + id + ",\"v\":3}",
      envelope("3", id, method, "1000", "{\"a\":1,\"a\":2}"),
      envelope("3", id, method, "1000", "{}x"),
      envelope("3", id, method, "1000", "{\"a\":01}"),
      envelope("3", id, method, "1000", "{\"a\":\"\\q\"}"),
      envelope("3", id, method, "1000", "{,}"),
      envelope("3", id, method, "1000", ""),
      // The nesting limit falls in the same place.
      envelope("3", id, method, "1000", nested_arrays(125)),
      envelope("3", id, method, "1000", nested_arrays(126)),
      envelope("3", id, method, "1000", nested_arrays(127)),
      envelope("3", id, method, "1000", nested_arrays(128)),
      // Strings that need decoding or validation.
      envelope("3", in_quotes("a\\\"b\\\\c\\u0001\\n"), method, "1000", "{}"),
      envelope("3", in_quotes("\xc3\xa9t\xc3\xa9"), method, "1000", "{}"),
      envelope("3", in_quotes("\xed\xa0\x80"), method, "1000", "{}"),
      envelope("3", in_quotes("\xff"), method, "1000", "{}"),
      envelope("3", in_quotes("a\tb"), method, "1000", "{}"),
      envelope("3", in_quotes(std::string("a\0b", 3)), method, "1000", "{}"),
      envelope("3", in_quotes("\\ud83d"), method, "1000", "{}"),
      envelope("3", in_quotes("\\ud83d\\ude00"), method, "1000", "{}"),
      envelope("3", in_quotes("\\ud8"), method, "1000", "{}"),
      envelope("3", in_quotes("0123456789abcdef0123456789abcdef\\n"), method, "1000", "{}"),
      envelope("3", in_quotes("0123456789abcdef0123456789abcdef\x01"), method, "1000", "{}"),
      envelope("3", "\"" + std::string(40, 'a'), method, "1000", "{}"),
      envelope("3", id, method, "1000", "{}").replace(2, 1, "\\u0076"),
      // Numbers that are not plain unsigned integers, or out of range.
      envelope("03", id, method, "1000", "{}"),
      envelope("-3", id, method, "1000", "{}"),
      envelope("-0", id, method, "1000", "{}"),
      envelope("3.0", id, method, "1000", "{}"),
      envelope("3e0", id, method, "1000", "{}"),
      envelope("3E0", id, method, "1000", "{}"),
      envelope("65536", id, method, "1000", "{}"),
      envelope("3", id, method, "18446744073709551616", "{}"),
      envelope("3", id, method, "99999999999999999999999", "{}"),
      envelope("3", id, method, "1000x", "{}"),
      envelope("3", id, method, "-", "{}"),
      envelope("\"3\"", id, method, "1000", "{}"),
      envelope("3", "7", method, "1000", "{}"),
      envelope("3", id, "null", "1000", "{}"),
      // Members repeated, unknown, missing, or badly separated.
      std::string("{\"v\":3,\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{},\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{},\"extra\":1}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{},}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}",
      std::string("{\"v\":3 \"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\" 3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{,\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"V\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"deadlinems\":1,\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"params\":{}}",
      // Names that begin as one of the five, or end with the text.
      std::string("{\"vv\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\":3,\"i\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\":3,\"idx\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"methods\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"\\u006dethod\":\"m\",\"deadlineMs\":1,\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMsx\":1,\"params\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineMs\":1,\"param\":{}}",
      std::string("{\"v\":3,\"id\":") + id + ",\"method\":\"m\",\"deadlineM",
      "{\"p",
      "{\"",
      "{}",
      "{",
      "x",
      "\xef\xbb\xbf{}",
      envelope("3", id, method, "1000", "{}") + " x",
      envelope("3", id, method, "1000", "{}") + std::string(1, '\0'),
      // The array form.
      std::string("[3,") + id + ",\"host_status\",1000,{}]",
      std::string("[3,") + id + ",\"host_status\",1000]",
  };
}

TEST(FrameReaderEnvelope, EveryPayloadReadsAsTheStrictReaderReadsIt) {
  // Each payload is read from a pipe of its own: a refused one ends its reader.
  for (const auto& payload : envelope_payloads()) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string frame = length_prefix(payload.size()) + payload;
    ASSERT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ::close(fds[1]);
    FrameReader reader(fds[0]);
    EXPECT_EQ(outcome_text(reader.read_request_frame()), strict_outcome(payload)) << payload;
    ::close(fds[0]);
  }
}

// The protocol thread reads every request into the same one, whose strings
// keep their buffers: nothing of an earlier request, read plainly or by the
// strict reader, shows through in a later one.
TEST(FrameReaderEnvelope, RequestsReadIntoOneRequestHoldOnlyTheirOwnValues) {
  std::vector<std::string> accepted;
  for (const auto& payload : envelope_payloads())
    if (!strict_outcome(payload).starts_with("frame JSON is invalid")) accepted.push_back(payload);
  ASSERT_GT(accepted.size(), 20u);
  // Each one after each other one: long values before short ones and the
  // other way round, in both readers.
  std::string frames;
  std::vector<const std::string*> order;
  for (const auto& first : accepted)
    for (const auto* second : {&accepted.front(), &accepted.back()}) {
      for (const auto* payload : {&first, second}) {
        frames += length_prefix(payload->size()) + *payload;
        order.push_back(payload);
      }
    }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Written by a thread of its own: the frames fill more than a pipe holds.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < frames.size()) {
      const auto n = ::write(fds[1], frames.data() + at, frames.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  FrameReader reader(fds[0]);
  RequestFrame request;
  for (const auto* payload : order) {
    auto read = reader.read_request_frame(request);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    ASSERT_TRUE(*read);
    EXPECT_EQ(vorlith_core::record::to_text(request), strict_outcome(*payload)) << *payload;
  }
  auto end = reader.read_request_frame(request);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
  writer.join();
  ::close(fds[0]);
}

}  // namespace
