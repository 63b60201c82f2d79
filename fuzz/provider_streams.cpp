// Feeds arbitrary server-sent event bodies, cut into chunks at places the
// input chooses, to the three providers' stream folds. None may crash; an
// answer they accept must be UTF-8 text with complete tool calls and a
// known stop reason, and the token sink must have seen exactly its text
// (the Responses fold may replace streamed text by a longer final one).
// The chat-completions fold must give the same accepted answer however the
// body is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_agent/provider/anthropic.hpp"
#include "vorlith_agent/provider/openai.hpp"
#include "vorlith_agent/provider/openai_compat.hpp"
#include "vorlith_core/utf8.hpp"

namespace {

using vorlith_agent::provider::ProviderResult;
using vorlith_agent::provider::StopReason;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto chunks = cut(body, seed);

  std::string seen;
  vorlith_agent::provider::TokenSink sink = [&](std::string piece) { seen += piece; };

  {
    seen.clear();
    vorlith_agent::provider::openai_compat::ChatCompletionsStream stream(&sink);
    auto chunked = run(stream, chunks);
    check_answer(chunked);
    if (chunked && seen != chunked->text) std::abort();
    vorlith_agent::provider::openai_compat::ChatCompletionsStream whole_stream;
    auto whole = run(whole_stream, {body});
    if (chunked && whole && *chunked != *whole) std::abort();
  }
  {
    seen.clear();
    vorlith_agent::provider::openai::ResponsesStream stream("http://127.0.0.1/v1/responses", &sink);
    auto result = run(stream, chunks);
    check_answer(result);
    if (result && seen.size() > result->text.size()) std::abort();
  }
  for (bool relayed : {false, true}) {
    seen.clear();
    vorlith_agent::provider::anthropic::MessagesStream stream(relayed, &sink, {});
    auto result = run(stream, chunks);
    check_answer(result);
    if (result && seen != result->text) std::abort();
  }
  return 0;
}
