// Streaming a model answer through each provider, in one run against one
// loopback server: a 2 MB body of 20,000 server-sent events per wire style,
// read by the provider (HTTP client, line splitting, event parsing, folding),
// beside the floor of a plain libcurl transfer of the same bytes plus a bare
// parse of the same event payloads with the host's strict JSON reader.
// A second pass keeps the body size and makes the events 10x and 100x
// longer, to show the cost per byte does not grow with the line length.
// Prints one JSON line per provider and event size.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_agent/provider/anthropic.hpp"
#include "vorlith_agent/provider/openai.hpp"
#include "vorlith_agent/provider/openai_compat.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace provider = vorlith_agent::provider;
constexpr std::size_t kBodyBytes = 2'000'000;
constexpr int kRounds = 15;
constexpr std::size_t kServeChunk = 16384;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "provider_stream: %s\n", what.c_str());
  std::exit(1);
}

using bench_support::median;

template <class F>
double timed_us(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Style {
  const char* name;
  std::string (*event)(const std::string& text);
  std::vector<std::string> closing;
};

std::string compat_event(const std::string& text) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})";
}
std::string responses_event(const std::string& text) {
  return R"({"type":"response.output_text.delta","output_index":0,"delta":")" + text + R"("})";
}
std::string anthropic_event(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})";
}

struct Payload {
  std::string body;                   // the whole SSE body
  std::vector<std::string> payloads;  // each event's JSON text
  std::size_t text_bytes = 0;         // the answer the events add up to
};

// Events of about `event_bytes` each until the body holds kBodyBytes.
Payload build(const Style& style, std::size_t event_bytes) {
  Payload p;
  std::string probe = "data: " + style.event("") + "\n\n";
  std::size_t text_len = event_bytes > probe.size() ? event_bytes - probe.size() : 1;
  std::string text(text_len, 'x');
  for (std::size_t i = 0; i < text_len; i += 7) text[i] = ' ';
  while (p.body.size() < kBodyBytes) {
    p.payloads.push_back(style.event(text));
    p.body += "data: " + p.payloads.back() + "\n\n";
    p.text_bytes += text.size();
  }
  for (const auto& c : style.closing) {
    p.payloads.push_back(c);
    p.body += "data: " + c + "\n\n";
  }
  return p;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void plain_transfer(const std::string& url) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(h) != CURLE_OK) fail("plain transfer failed");
  curl_easy_cleanup(h);
}

void bare_parse(const std::vector<std::string>& payloads) {
  for (const auto& text : payloads) {
    if (text == "[DONE]") continue;
    vorlith_core::json::TextReader reader(text);
    nlohmann::json value;
    if (!reader.parse_value(value)) fail("bare parse failed");
  }
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  std::vector<Style> styles = {
      {"openai_compat", compat_event, {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}},
      {"openai_responses", responses_event, {R"({"type":"response.completed","response":{"output":[]}})"}},
      {"anthropic", anthropic_event,
       {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":"message_stop"})"}},
  };
  const std::string* served = nullptr;
  vorlith_testkit::http::LoopbackServer server([&](vorlith_testkit::http::Exchange& ex) {
    ex.start_stream();
    std::string_view body = *served;
    for (std::size_t at = 0; at < body.size(); at += kServeChunk) ex.send_chunk(body.substr(at, kServeChunk));
    ex.end_stream();
  });
  const std::string base = server.origin() + "/v1";

  for (const auto& style : styles) {
    for (std::size_t event_bytes : {100u, 1000u, 10000u}) {
      Payload p = build(style, event_bytes);
      served = &p.body;
      provider::AgentApiConfig config;
      config.provider = style.name == std::string("anthropic") ? "anthropic" : "custom";
      config.api_style = style.name == std::string("openai_compat") ? "completions" : "responses";
      config.api_key = "bench-key";
      config.model = "bench-model";
      config.base_url = base;
      std::vector<nlohmann::json> messages{nlohmann::json{{"role", "user"}, {"content", "hi"}}};
      std::size_t pieces = 0;
      provider::TokenSink sink = [&](std::string) { ++pieces; };
      provider::ProviderRequest request{config, "system", messages, std::nullopt, std::nullopt, 1024, &sink};
      provider::CallContext ctx;
      auto call = [&] {
        provider::ProviderResult r;
        std::string_view n = style.name;
        if (n == "openai_compat") r = provider::openai_compat::send_chat_completions(ctx, request);
        else if (n == "openai_responses") r = provider::openai::send_responses(ctx, request);
        else r = provider::anthropic::send_messages(ctx, request);
        if (!r) fail(std::string(n) + ": " + r.error().display());
        if (r->text.size() != p.text_bytes) fail(std::string(n) + ": the answer lost text");
      };
      std::string url = base + "/bench";
      std::vector<double> through, transfer, parse;
      call();  // warm-up
      for (int round = 0; round < kRounds; ++round) {
        through.push_back(timed_us(call));
        transfer.push_back(timed_us([&] { plain_transfer(url); }));
        parse.push_back(timed_us([&] { bare_parse(p.payloads); }));
      }
      double events = static_cast<double>(p.payloads.size());
      double t = median(through), f = median(transfer) + median(parse);
      std::printf(
          "{\"bench\":\"provider_stream\",\"provider\":\"%s\",\"event_bytes\":%zu,\"events\":%zu,"
          "\"body_bytes\":%zu,\"provider_us_per_event\":%.3f,\"transfer_us_per_event\":%.3f,"
          "\"parse_us_per_event\":%.3f,\"provider_us_per_mb\":%.1f,\"ratio\":%.2f,\"target_ratio\":2.0}\n",
          style.name, event_bytes, p.payloads.size(), p.body.size(), t / events, median(transfer) / events,
          median(parse) / events, t / (static_cast<double>(p.body.size()) / 1e6), t / f);
      std::fflush(stdout);
    }
  }
  return 0;
}
