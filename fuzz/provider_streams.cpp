// Feeds arbitrary server-sent event bodies, cut into chunks at places the
// input chooses, to the three providers' stream folds. None may crash; an
// answer they accept must be UTF-8 text with complete tool calls and a
// known stop reason, and the token sink must have seen exactly its text
// (the Responses fold may replace streamed text by a longer final one).
// The chat-completions fold must give the same accepted answer however the
// body is cut. Each fold must also give exactly what it gives when it reads
// every event through the full parse, and hand its sink the same pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/openai.hpp"
#include "vorlith_providers/openai_compat.hpp"
#include "vorlith_core/utf8.hpp"

namespace {

using vorlith_providers::ProviderResult;
using vorlith_providers::StopReason;

// Cut points from a small generator seeded by the input's first bytes.
std::vector<std::string_view> cut(std::string_view body, std::uint32_t seed) {
  std::vector<std::string_view> chunks;
  while (!body.empty()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 64;
    chunks.push_back(body.substr(0, n));
    body.remove_prefix(std::min(n, body.size()));
  }
  return chunks;
}

void check_answer(const ProviderResult& result) {
  if (!result) return;
  if (!vorlith_core::utf8::is_valid(result->text)) std::abort();
  if (result->stop_reason.kind == StopReason::Kind::Unknown) std::abort();
  for (const auto& call : result->tool_calls) {
    if (call.id.empty() || call.name.empty()) std::abort();
  }
}

template <class Stream>
ProviderResult run(Stream& stream, const std::vector<std::string_view>& chunks) {
  for (auto chunk : chunks) {
    if (auto fed = stream.feed(chunk); !fed) return std::unexpected(fed.error());
  }
  return stream.finish();
}

// The same chunks through a stream made by `make` that reads every event in
// full must end alike, with the same pieces for the sink.
template <class Make>
void expect_full_parse_alike(Make make, const std::vector<std::string_view>& chunks, const ProviderResult& result,
                             const std::vector<std::string>& pieces) {
  std::vector<std::string> full_pieces;
  vorlith_providers::TokenSink sink = [&](std::string piece) { full_pieces.push_back(std::move(piece)); };
  auto stream = make(&sink);
  stream->parse_every_event_in_full();
  if (run(*stream, chunks) != result || full_pieces != pieces) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto chunks = cut(body, seed);

  std::string seen;
  std::vector<std::string> pieces;
  vorlith_providers::TokenSink sink = [&](std::string piece) {
    seen += piece;
    pieces.push_back(std::move(piece));
  };
  using vorlith_providers::TokenSink;

  {
    seen.clear();
    pieces.clear();
    vorlith_providers::openai_compat::ChatCompletionsStream stream(&sink);
    auto chunked = run(stream, chunks);
    check_answer(chunked);
    if (chunked && seen != chunked->text) std::abort();
    vorlith_providers::openai_compat::ChatCompletionsStream whole_stream;
    auto whole = run(whole_stream, {body});
    if (chunked && whole && *chunked != *whole) std::abort();
    expect_full_parse_alike(
        [](const TokenSink* s) { return std::make_unique<vorlith_providers::openai_compat::ChatCompletionsStream>(s); },
        chunks, chunked, pieces);
  }
  {
    seen.clear();
    pieces.clear();
    const std::string url = "http://127.0.0.1/v1/responses";
    vorlith_providers::openai::ResponsesStream stream(url, &sink);
    auto result = run(stream, chunks);
    check_answer(result);
    if (result && seen.size() > result->text.size()) std::abort();
    expect_full_parse_alike(
        [&](const TokenSink* s) { return std::make_unique<vorlith_providers::openai::ResponsesStream>(url, s); },
        chunks, result, pieces);
  }
  for (bool relayed : {false, true}) {
    seen.clear();
    pieces.clear();
    vorlith_providers::anthropic::MessagesStream stream(relayed, &sink, {});
    auto result = run(stream, chunks);
    check_answer(result);
    if (result && seen != result->text) std::abort();
    expect_full_parse_alike(
        [&](const TokenSink* s) {
          return std::make_unique<vorlith_providers::anthropic::MessagesStream>(relayed, s,
                                                                                     vorlith_http::CancelFlags{});
        },
        chunks, result, pieces);
  }
  return 0;
}
