/*
 * Replaces secrets in text with a marker, also where only a part is quoted or where JSON escaping
 * has changed the bytes. A Matcher built from the secrets scans the text and then up to three
 * unescaped views of it, and each hit is mapped back to the original before the cut. Secrets come
 * either with the call or from a process-wide registry, which Hold objects fill and empty. The
 * registry swaps in a new matcher at each change, so scans run outside its lock.
 */
#include "vorlith_core/secret_text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

namespace vorlith_core::secret_text {
namespace {

// A newline in a secret is \n after one JSON encoding and \\n after two; each level takes off one
// such layer.
constexpr int kMaxEscapeLevels = 3;

struct Span {
  std::size_t begin, end;
};

// Needs eight readable bytes at `at`. The copy allows any alignment, and byte order does not
// matter because secrets and text are loaded the same way.
std::uint64_t window(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

static_assert(kMinQuotedRun == sizeof(std::uint64_t), "a quoted run is one 64-bit window");

// Every window of kMinQuotedRun bytes of the long secrets, and the short
// secrets whole. Any longer run of a secret's bytes is covered by the
// windows it holds, so finding the windows finds every quote.
class Matcher {
 public:
  explicit Matcher(std::span<const std::string> secrets) {
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      if (secret.size() < kMinQuotedRun) {
        whole_.push_back(secret);
        continue;
      }
      // A secret of 10 bytes gives three windows, at 0, 1 and 2, so a quote of any 8 bytes in a
      // row is found. Shorter quotes of a long secret are not.
      for (std::size_t i = 0; i + kMinQuotedRun <= secret.size(); ++i) {
        const auto w = window(secret.data() + i);
        windows_.insert(w);
        const auto bit = filter_bit(w);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
    }
  }

  bool empty() const { return windows_.empty() && whole_.empty(); }

  // The spans of `view` that quote a secret, in view positions.
  void find(std::string_view view, std::vector<Span>& out) const {
    if (!windows_.empty() && view.size() >= kMinQuotedRun) {
      for (std::size_t i = 0; i + kMinQuotedRun <= view.size(); ++i) {
        const auto w = window(view.data() + i);
        const auto bit = filter_bit(w);
        if ((filter_[bit / 64] >> (bit % 64) & 1) == 0 || !windows_.contains(w)) continue;
        // Neighbouring windows grow one span: hits at 3 and 4 give {3,11}, then {3,12}.
        if (!out.empty() && out.back().end >= i) out.back().end = i + kMinQuotedRun;
        else out.push_back({i, i + kMinQuotedRun});
      }
    }
    for (const auto& secret : whole_)
      for (auto at = view.find(secret); at != std::string_view::npos; at = view.find(secret, at + 1))
        out.push_back({at, at + secret.size()});
  }

 private:
  // Most windows of ordinary text miss this filter and never reach the set.
  static std::size_t filter_bit(std::uint64_t w) {
    // The top 16 bits of the product give 0 to 65535, one bit each in the 65536-bit filter. A
    // collision only costs a set lookup, since the set makes the final decision.
    return static_cast<std::size_t>((w * 0x9E3779B97F4A7C15ull) >> 48);
  }

  std::unordered_set<std::uint64_t> windows_;
  std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>(65536 / 64);
  std::vector<std::string> whole_;
};

// A view of the text with escapes taken off: each byte with the span of the
// original text it stands for.
struct View {
  // The three run in parallel. For the four characters a\nb, bytes holds a, newline, b, with from
  // 0, 1, 3 and to 1, 3, 4.
  std::string bytes;
  std::vector<std::size_t> from, to;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at `at`, or -1.
long unicode_escape(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit(s[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

std::size_t encode_utf8(unsigned long cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// One level of JSON string escapes taken off `in` (a backslash that starts
// no escape stays as it is). `from`/`to` map `in`'s positions to the
// original text; none means `in` is the original. False when `in` holds
// no escape.
bool unescape(std::string_view in, const View* outer, View& out) {
  auto origin_from = [&](std::size_t i) { return outer ? outer->from[i] : i; };
  auto origin_to = [&](std::size_t i) { return outer ? outer->to[i] : i + 1; };
  bool any = false;
  out.bytes.clear();
  out.from.clear();
  out.to.clear();
  // Each byte of a decoded character maps to the whole escape, so a hit on part of it masks all of
  // the escape.
  auto emit = [&](const char* bytes, std::size_t count, std::size_t first, std::size_t last) {
    for (std::size_t k = 0; k < count; ++k) {
      out.bytes.push_back(bytes[k]);
      out.from.push_back(origin_from(first));
      out.to.push_back(origin_to(last - 1));
    }
  };
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      emit(&in[i], 1, i, i + 1);
      ++i;
      continue;
    }
    char simple = 0;
    switch (in[i + 1]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      default: break;
    }
    if (simple != 0) {
      emit(&simple, 1, i, i + 2);
      i += 2;
      any = true;
      continue;
    }
    long unit = unicode_escape(in, i);
    if (unit < 0) {
      emit(&in[i], 1, i, i + 1);
      ++i;
      continue;
    }
    std::size_t end = i + 6;
    unsigned long cp = static_cast<unsigned long>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = unicode_escape(in, end);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
        end += 6;
      } else {
        // An unpaired surrogate has no UTF-8 form, so the replacement character stands in. Only
        // the first escape is consumed, and the next one is read afresh.
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    char encoded[4];
    emit(encoded, encode_utf8(cp, encoded), i, end);
    i = end;
    any = true;
  }
  return any;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string redact_with(std::string_view text, const Matcher& matcher) {
  if (matcher.empty()) return std::string(text);
  std::vector<Span> spans;
  matcher.find(text, spans);
  // Two views are enough, used in turn: unescape reads the last one while it fills the other, and
  // positions already refer to the original text.
  View levels[2];
  const View* outer = nullptr;
  std::string_view current = text;
  for (int level = 0; level < kMaxEscapeLevels && current.find('\\') != std::string_view::npos; ++level) {
    View& next = levels[level % 2];
    if (!unescape(current, outer, next)) break;
    std::vector<Span> found;
    matcher.find(next.bytes, found);
    // The end comes from the last byte inside the span, as s.end may equal the size of the view.
    for (const auto& s : found) spans.push_back({next.from[s.begin], next.to[s.end - 1]});
    outer = &next;
    current = next.bytes;
  }
  if (spans.empty()) return std::string(text);

  // A span that begins or ends inside a character takes the whole character.
  for (auto& s : spans) {
    std::size_t lead = s.begin;
    while (lead > 0 && continuation(text[lead])) --lead;
    // Without this, half a character could be left beside the marker as broken UTF-8. Stray
    // continuation bytes with no lead byte before them do not move the start.
    if (lead < s.begin && static_cast<unsigned char>(text[lead]) >= 0xC0) s.begin = lead;
    while (s.end < text.size() && continuation(text[s.end])) ++s.end;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t begin = spans[i].begin, end = spans[i].end;
    // Touching spans merge as well, so {2,10} and {10,18} give one marker. The same secret found
    // at several levels is also replaced once.
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(cursor, begin - cursor));
    out.append(kRedacted);
    cursor = end;
  }
  out.append(text.substr(cursor));
  return out;
}

// The secrets held now and a matcher built for them. Never freed: the
// process leaves through _exit while other threads may still log.
struct Registry {
  std::mutex mutex;
  // A multiset, because two holders may register the same secret; it stays masked until both have
  // let go.
  std::multiset<std::string> held;
  std::shared_ptr<const Matcher> matcher;
  std::atomic<bool> any{false};

  // The caller holds the mutex. The old matcher lives on while a scan still has a reference to it.
  void rebuild() {
    std::vector<std::string> distinct;
    // upper_bound jumps over equal copies, so each secret enters the matcher once.
    for (auto it = held.begin(); it != held.end(); it = held.upper_bound(*it)) distinct.push_back(*it);
    matcher = distinct.empty() ? nullptr : std::make_shared<const Matcher>(distinct);
    any.store(matcher != nullptr, std::memory_order_release);
  }
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

void hold_secrets(const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& s : secrets) r.held.insert(s);
  r.rebuild();
}

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> secrets) {
  return redact_with(text, Matcher(secrets));
}

void redact_in_place(std::string& text, std::span<const std::string> secrets) {
  bool any = false;
  for (const auto& s : secrets) any = any || !s.empty();
  if (any) text = redact(text, secrets);
}

Hold::Hold(std::vector<std::string> secrets) {
  // With empty strings gone, an empty secrets_ means that nothing is held, which release() relies
  // on.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  hold_secrets(secrets);
  secrets_ = std::move(secrets);
}

// The registry is untouched, as the entries just change owner. The source is cleared so that its
// destructor does not release them.
Hold::Hold(Hold&& other) noexcept : secrets_(std::move(other.secrets_)) { other.secrets_.clear(); }

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Its own secrets must leave the registry before the list is overwritten, or they would stay
    // held with no owner.
    release();
    secrets_ = std::move(other.secrets_);
    other.secrets_.clear();
  }
  return *this;
}

Hold::~Hold() { release(); }

void Hold::release() {
  if (secrets_.empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Erasing by iterator removes one copy; erasing by value would also drop the copies of other
  // holders.
  for (const auto& s : secrets_)
    if (auto it = r.held.find(s); it != r.held.end()) r.held.erase(it);
  r.rebuild();
  secrets_.clear();
}

// No Hold owns this entry, so no destructor takes it out again.
void hold_for_process(std::string secret) {
  if (secret.empty()) return;
  hold_secrets({std::move(secret)});
}

std::string redact_held(std::string_view text) {
  auto& r = registry();
  // With nothing held, logging threads skip the lock.
  if (!r.any.load(std::memory_order_acquire)) return std::string(text);
  std::shared_ptr<const Matcher> matcher;
  {
    // Only the pointer is copied under the lock; the reference keeps the matcher alive during the
    // scan.
    std::lock_guard lock(r.mutex);
    matcher = r.matcher;
  }
  // The last secret may have been released after the flag was read, which leaves a null matcher.
  return matcher ? redact_with(text, *matcher) : std::string(text);
}

}  // namespace vorlith_core::secret_text
