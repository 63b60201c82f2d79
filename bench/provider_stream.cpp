// Streaming a model answer through each provider, in one run against one
// loopback server: a 2 MB body of 20,000 server-sent events per wire style,
// read by the provider (HTTP client, line splitting, event reading, folding),
// beside a floor that does what any fold of that body must: a plain libcurl
// transfer of the same bytes whose receive callback splits the lines, reads
// each event whole with the host's strict reader and appends its text to the
// answer. Provider and floor run in turn and the median of each is kept.
// A second pass keeps the body size and makes the events 10x and 100x
// longer, to show the cost per byte does not grow with the line length.
// Prints one JSON line per provider and event size.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/openai.hpp"
#include "vorlith_providers/openai_compat.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyBytes = 2'000'000;
constexpr int kRounds = 15;
constexpr std::size_t kServeChunk = 16384;

using bench_support::fail;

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
  // Where an event holds its text: member names, "[]" for each element.
  std::vector<std::string_view> text_path;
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

// Reads the value at the reader's position strictly and whole; the strings
// found along `path` are appended to `answer`, everything else is skipped.
bool read_text(vorlith_core::json::TextReader& reader, std::span<const std::string_view> path, std::string& answer) {
  const int c = reader.peek();
  if (path.empty()) {
    if (c != '"') return reader.skip_value().has_value();
    reader.bump();
    auto text = reader.parse_string();
    if (!text) return false;
    answer += *text;
    return true;
  }
  if (c == '[' && path.front() == "[]") {
    return reader.nested([&]() -> vorlith_core::json::Status {
             bool first = true;
             for (;;) {
               auto more = reader.has_next_element(first);
               if (!more) return std::unexpected(more.error());
               if (!*more) return {};
               if (!read_text(reader, path.subspan(1), answer)) return std::unexpected(vorlith_core::json::Error{});
             }
           })
        .has_value();
  }
  if (c == '{') {
    return reader.nested([&]() -> vorlith_core::json::Status {
             bool first = true;
             for (;;) {
               auto key = reader.next_key(first);
               if (!key) return std::unexpected(key.error());
               if (!*key) return {};
               const bool wanted = **key == path.front();
               if (auto colon = reader.object_colon(); !colon) return colon;
               if (wanted ? !read_text(reader, path.subspan(1), answer) : !reader.skip_value())
                 return std::unexpected(vorlith_core::json::Error{});
             }
           })
        .has_value();
  }
  return reader.skip_value().has_value();
}

// The floor's receive side: complete lines out of the received bytes, each
// data line's event read whole and its text appended to the answer.
struct FloorFold {
  const Style* style = nullptr;
  std::string tail;  // an unterminated line kept for the next receive
  std::string answer;
  bool failed = false;

  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.starts_with("data: ")) return;
    text.remove_prefix(6);
    if (text == "[DONE]") return;
    vorlith_core::json::TextReader reader(text);
    if (!read_text(reader, style->text_path, answer) || !reader.end()) failed = true;
  }

  void receive(std::string_view bytes) {
    if (!tail.empty()) {
      const auto* lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      if (lf == nullptr) {
        tail.append(bytes);
        return;
      }
      tail.append(bytes.data(), lf);
      line(tail);
      tail.clear();
      bytes.remove_prefix(static_cast<std::size_t>(lf - bytes.data()) + 1);
    }
    while (const auto* lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()))) {
      line(std::string_view(bytes.data(), static_cast<std::size_t>(lf - bytes.data())));
      bytes.remove_prefix(static_cast<std::size_t>(lf - bytes.data()) + 1);
    }
    tail.assign(bytes);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<FloorFold*>(self)->receive(std::string_view(data, size * n));
    return size * n;
  }
};

// The floor: one plain transfer of the body, folded as it arrives.
void floor_transfer(const std::string& url, const Style& style, std::size_t text_bytes) {
  FloorFold fold;
  fold.style = &style;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, FloorFold::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fold);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(h) != CURLE_OK) fail("floor transfer failed");
  curl_easy_cleanup(h);
  if (fold.failed) fail(std::string(style.name) + ": the floor could not read an event");
  if (fold.answer.size() != text_bytes) fail(std::string(style.name) + ": the floor lost text");
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  std::vector<Style> styles = {
      {"openai_compat",
       compat_event,
       {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"},
       {"choices", "[]", "delta", "content"}},
      {"openai_responses",
       responses_event,
       {R"({"type":"response.completed","response":{"output":[]}})"},
       {"delta"}},
      {"anthropic",
       anthropic_event,
       {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":"message_stop"})"},
       {"delta", "text"}},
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
      vorlith_providers::AgentApiConfig config;
      config.provider = style.name == std::string("anthropic") ? "anthropic" : "custom";
      config.api_style = style.name == std::string("openai_compat") ? "completions" : "responses";
      config.api_key = "bench-key";
      config.model = "bench-model";
      config.base_url = base;
      std::vector<nlohmann::json> messages{nlohmann::json{{"role", "user"}, {"content", "hi"}}};
      std::size_t pieces = 0;
      vorlith_providers::TokenSink sink = [&](std::string) { ++pieces; };
      vorlith_providers::ProviderRequest request{config, "system", messages, std::nullopt, std::nullopt, 1024, &sink};
      vorlith_providers::CallContext ctx;
      auto call = [&] {
        vorlith_providers::ProviderResult r;
        std::string_view n = style.name;
        if (n == "openai_compat") r = vorlith_providers::openai_compat::send_chat_completions(ctx, request);
        else if (n == "openai_responses") r = vorlith_providers::openai::send_responses(ctx, request);
        else r = vorlith_providers::anthropic::send_messages(ctx, request);
        if (!r) fail(std::string(n) + ": " + r.error().display());
        if (r->text.size() != p.text_bytes) fail(std::string(n) + ": the answer lost text");
      };
      std::string url = base + "/bench";
      std::vector<double> through, floor;
      call();  // warm-up
      floor_transfer(url, style, p.text_bytes);
      for (int round = 0; round < kRounds; ++round) {
        through.push_back(timed_us(call));
        floor.push_back(timed_us([&] { floor_transfer(url, style, p.text_bytes); }));
      }
      const double events = static_cast<double>(p.payloads.size());
      const double t = median(through), f = median(floor);
      bench_support::print_result(
          {.benchmark = std::string("provider_stream: ") + style.name,
           .figure = t / events,
           .unit = "us_per_event",
           .target = bench_support::Target::ratio_at_most(2.0),
           .floor = "floor_transfer",
           .floor_figure = f / events,
           .fields =
               bench_support::field("event_bytes", static_cast<double>(event_bytes), "%.0f") +
               bench_support::field("events", events, "%.0f") +
               bench_support::field("body_bytes", static_cast<double>(p.body.size()), "%.0f") +
               bench_support::field("provider_us_per_mb", t / (static_cast<double>(p.body.size()) / 1e6), "%.1f") +
               bench_support::field("floor_us_per_mb", f / (static_cast<double>(p.body.size()) / 1e6), "%.1f")});
      std::fflush(stdout);
    }
  }
  return 0;
}
