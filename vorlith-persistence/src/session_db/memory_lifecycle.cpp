/*
 * Takes in proposed memories, folds repeats into what is already stored, promotes reviewed ones to
 * lasting entries, and lists and searches those entries. A submission is checked for empty fields
 * and then, in one transaction, compared with approved, pending and rejected candidates before it
 * may become a new pending row; an approval copies a pending row into an entry and links the two.
 * Normalised text is the base of both the dedupe hash and the trigram similarity. Functions given
 * a SessionDb work under its connection lock, while the helpers given a bare sqlite3 handle rely
 * on their caller to hold it.
 */
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "profile/text.hpp"
#include "session_db/full_text.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_persistence::session_db {

namespace {

namespace text = profile::text;

// Both overloads return a view and copy nothing, so the id or string must outlive the span.
std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

std::span<const std::uint8_t> bytes_of(std::string_view blob) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
}

// Ids read back from the table are trusted to be row ids; one of another
// length is reported as all zeros rather than cut or padded into a
// different, real-looking id.
RowId row_id_from(std::string_view blob) {
  RowId id{};
  if (blob.size() == id.size()) std::memcpy(id.data(), blob.data(), id.size());
  return id;
}

std::string hex_of(std::string_view blob) { return vorlith_core::hex_lower(bytes_of(blob)); }

// This and the two helpers below bind SQL NULL for an absent value, which keeps it distinct in the
// table from an empty blob, an empty text or a zero.
DbResult<void> bind_optional_blob(Statement& statement, int index, const std::optional<RowId>& id) {
  return id ? statement.bind_blob(index, bytes_of(*id)) : statement.bind_null(index);
}
DbResult<void> bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}
DbResult<void> bind_optional_int(Statement& statement, int index, const std::optional<std::int64_t>& value) {
  return value ? statement.bind_int64(index, *value) : statement.bind_null(index);
}

// Binds each argument in turn from ?1; the first failure is returned.
template <class... Binders>
DbResult<void> bind_all(Statement& statement, Binders&&... binders) {
  // Starts out as success. The fold runs left to right and calls a binder only while the outcome
  // is still good, so after a failure the remaining binders are skipped and the first error
  // survives. Each binder fills exactly one parameter, so their order must be that of ?1, ?2 and
  // onwards in the SQL.
  DbResult<void> outcome;
  int index = 0;
  ((outcome = outcome ? binders(statement, ++index) : outcome), ...);
  return outcome;
}

// The binder keeps a view of the bytes, as text_arg does of its text. What they refer to must
// still exist when bind_all calls them.
auto blob_arg(std::span<const std::uint8_t> bytes) {
  return [bytes](Statement& s, int i) { return s.bind_blob(i, bytes); };
}
auto text_arg(std::string_view value) {
  return [value](Statement& s, int i) { return s.bind_text(i, value); };
}
auto int_arg(std::int64_t value) {
  return [value](Statement& s, int i) { return s.bind_int64(i, value); };
}
auto double_arg(double value) {
  return [value](Statement& s, int i) { return s.bind_double(i, value); };
}

// -------------------------------------------------------------- text rules

constexpr bool is_ascii_punctuation(unsigned char c) {
  // The four ranges are the printable ASCII characters other than letters, digits and space. The
  // underscore (95) is among them, so "foo_bar" normalises to "foobar".
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Space, and tab to carriage return (0x09 to 0x0d). These are the ASCII characters with Unicode's
// White_Space property, so the ASCII path and the Unicode path of normalize_into treat them alike.
constexpr bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// The scalar values of valid UTF-8 text; a byte that starts no valid
// sequence stands for itself, above the Unicode range so it equals no
// scalar value.
constexpr char32_t kIllFormedBase = 0x110000;

// Hands each character to `visit` with its length in bytes. The lengths add up to the size of the
// text, so a visitor can keep its own offset and find the bytes of each character.
template <class Visit>
void for_each_char(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      visit(static_cast<char32_t>(byte), std::size_t{1});
      ++i;
      continue;
    }
    auto decoded = vorlith_core::utf8::decode(text.substr(i));
    if (decoded) {
      visit(decoded->value, decoded->length);
      i += decoded->length;
    } else {
      // A stray 0xFF is passed on as 0x1100FF. Even this largest value fits in 21 bits, which
      // for_each_trigram needs for its packing. One byte is consumed, so decoding resumes at the
      // next.
      visit(kIllFormedBase + byte, std::size_t{1});
      ++i;
    }
  }
}

// Writes the normalised form of `input` into `out` (replacing its
// content, keeping its capacity). Text without a byte above ASCII, the
// usual case, is handled in one pass without case-mapping tables.
// What the ASCII pass makes of each byte: dropped, a white-space break,
// or the byte to keep (lower-cased).
constexpr std::int16_t kDrop = -1;
// Both marks are negative, so they cannot be confused with a byte to keep, which lies between 0
// and 127.
constexpr std::int16_t kBreak = -2;
// Built at compile time, with entries for the ASCII bytes alone, so an index must be below 128.
// 'A' maps to 'a', a comma to kDrop, a tab to kBreak; digits and other control characters map to
// themselves.
constexpr auto kAsciiRule = [] {
  std::array<std::int16_t, 128> rule{};
  for (int c = 0; c < 128; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_punctuation(byte)) rule[c] = kDrop;
    else if (is_ascii_white_space(byte)) rule[c] = kBreak;
    else rule[c] = static_cast<std::int16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return rule;
}();

// Writes the normalised form of `input` into `out` (replacing its
// content, keeping its capacity); true when the text is all ASCII. Such
// text, the usual case, is handled in one pass without case-mapping
// tables.
bool normalize_into(std::string_view input, std::string& out) {
  // `input` must not be a view of `out`, whose content is overwritten from here on.
  out.clear();
  // A run of white space is remembered here and written as a single space just before the next
  // kept character, so the result has no leading, trailing or doubled space. " Hello,  World! "
  // becomes "hello world", and "a - b" becomes "a b", since the dropped dash does not end the run.
  bool space_pending = false;
  const bool ascii =
      std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // The result is never longer than the input: write in place, then cut.
    out.resize(input.size());
    char* const begin = out.data();
    char* end = begin;
    for (char c : input) {
      // The index is in range because every byte was found to be below 0x80 above.
      const std::int16_t rule = kAsciiRule[static_cast<unsigned char>(c)];
      if (rule == kDrop) continue;
      if (rule == kBreak) {
        // White space counts only once something has been written, which is what drops it at the
        // start.
        space_pending = end != begin;
        continue;
      }
      if (space_pending) *end++ = ' ';
      space_pending = false;
      *end++ = static_cast<char>(rule);
    }
    // A space still pending at this point is discarded, which trims the end.
    out.resize(static_cast<std::size_t>(end - begin));
    return true;
  }
  auto keep = [&](std::string_view bytes) {
    if (space_pending) out.push_back(' ');
    space_pending = false;
    out.append(bytes);
  };
  // Lower-casing can change the number of bytes, so the offsets below refer to `lowered` and not
  // to `input`.
  const std::string lowered = text::to_lower(input);
  std::size_t offset = 0;
  for_each_char(lowered, [&](char32_t c, std::size_t length) {
    const std::string_view bytes(lowered.data() + offset, length);
    offset += length;
    // Punctuation outside ASCII, such as a long dash or curly quotes, is not dropped and stays
    // part of the text.
    if (c < 0x80 && is_ascii_punctuation(static_cast<unsigned char>(c))) return;
    // The upper limit keeps the values that stand for stray bytes away from ICU, as they are not
    // code points. Other Unicode white space, such as the no-break space, becomes a plain space.
    const bool white = c < 0x80 ? is_ascii_white_space(static_cast<unsigned char>(c))
                                : c < kIllFormedBase && u_isUWhiteSpace(static_cast<UChar32>(c));
    if (white) {
      space_pending = !out.empty();
      return;
    }
    keep(bytes);
  });
  // The flag describes the input, not the result: "a" and "b" joined by a no-break space normalise
  // to plain ASCII and still give false. for_each_trigram then decodes the text and finds the same
  // trigrams, only more slowly.
  return false;
}

// Calls `visit` with each trigram of a normalised text, packed into one
// integer (three 21-bit values); returns the text's character count.
template <class Visit>
std::size_t for_each_trigram(std::string_view normalised, bool ascii, Visit visit) {
  // Keeps the low 63 bits, that is three characters. Each shift by 21 bits pushes the oldest
  // character out, so the window moves along by one: "abcd" gives "abc" and then "bcd", and the
  // returned count is 4.
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 63) - 1;
  std::uint64_t window = 0;
  std::size_t count = 0;
  if (ascii) {
    for (unsigned char c : normalised) {
      window = ((window << 21) | c) & kMask;
      // The first two characters merely fill the window, so text shorter than three characters
      // yields no trigram. A trigram that occurs several times is visited each time; removing
      // repeats is up to the visitor.
      if (++count >= 3) visit(window);
    }
    return count;
  }
  for_each_char(normalised, [&](char32_t c, std::size_t) {
    window = ((window << 21) | c) & kMask;
    if (++count >= 3) visit(window);
  });
  return count;
}

// The similarity of one text to many others (the near-duplicate pass
// compares a submission with every pending row). One open-addressing
// table holds the text's trigrams for good and each compared text's
// trigrams for one generation, so that a compared trigram costs one
// probe: found as ours (shared, counted once), found as already seen in
// this text, or placed in the first slot that is free or left from an
// earlier text. Such a slot never lies on the probe path of one of our
// trigrams, which were all placed before any other, so a lookup may stop
// there.
class SimilarityProbe {
 public:
  // Prepares one text for many comparisons: it is normalised once, and its trigrams are reduced to
  // a sorted set without repeats.
  explicit SimilarityProbe(std::string_view text) {
    const bool ascii = normalize_into(text, normalised_);
    for_each_trigram(normalised_, ascii, [&](std::uint64_t gram) { ours_.push_back(gram); });
    std::sort(ours_.begin(), ours_.end());
    // Repeats must go, because ours_.size() is used as the size of a set in the index below, and
    // rebuild places each trigram without looking for an equal one.
    ours_.erase(std::unique(ours_.begin(), ours_.end()), ours_.end());
    // Gives the table its first slots. Room for a compared text is added on demand in the
    // comparison.
    rebuild(0);
  }

  // The similarity to `other`, or 0.0 when it cannot reach `floor`: the
  // other text's distinct trigrams are at most its characters less two,
  // and a set that much smaller than ours bounds the index from above.
  double operator()(std::string_view other, double floor) {
    const bool ascii = normalize_into(other, other_normalised_);
    // Texts that are equal after normalising are settled without trigrams. This also lets texts
    // too short to have any match each other, such as "Ok!" and "ok".
    if (normalised_ == other_normalised_) return 1.0;
    if (ours_.empty()) return 0.0;
    const std::size_t other_chars = ascii ? other_normalised_.size() : char_count(other_normalised_);
    // Fewer than three characters means no trigram and so nothing shared. The check also keeps the
    // unsigned subtraction below from wrapping.
    if (other_chars < 3) return 0.0;
    const std::size_t most = other_chars - 2;
    // At most `most` trigrams can be shared, and the union holds at least all of ours, so the
    // index cannot exceed most / ours. With 100 trigrams of our own and a text of 50 characters
    // that is 48 / 100 = 0.48; for a floor of 0.8 the answer is 0.0 without a single probe. A
    // longer text is not cut off this way, since it may repeat its trigrams.
    if (most < ours_.size() && static_cast<double>(most) / static_cast<double>(ours_.size()) < floor) return 0.0;
    // Keeps the table at most half filled by our trigrams and those of this text, so a probe is
    // sure to reach a slot it can stop at. The larger table is kept for later comparisons.
    if (2 * (ours_.size() + most) > slots_.size()) rebuild(most);
    if (++generation_ == kOurs) {  // wrapped: marks of earlier texts would look current
      for (auto& slot : slots_) {
        // Our own slots keep their mark and merely forget when they were last met; the others
        // become free. The count can then start again at 1, since 0 means free.
        if (slot.mark == kOurs) slot.seen = 0;
        else slot.mark = 0;
      }
      generation_ = 1;
    }
    std::size_t shared = 0;
    std::size_t theirs = 0;
    // The number of slots is a power of two, so this mask wraps an index around the end of the
    // table.
    const std::size_t mask = slots_.size() - 1;
    for_each_trigram(other_normalised_, ascii, [&](std::uint64_t gram) {
      for (std::size_t i = home(gram);; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.mark == kOurs) {
          // One of our slots with another trigram: the one looked for may lie further along, so
          // the probe goes on.
          if (slot.gram != gram) continue;
          // The stamp makes a repeated trigram count once for each compared text without any
          // clearing between texts. A first meeting adds to both counts, since the trigram belongs
          // to both sets.
          if (slot.seen != generation_) {
            slot.seen = generation_;
            ++shared;
            ++theirs;
          }
          return;
        }
        if (slot.mark == generation_) {
          // This text has already brought the same trigram, so it is not counted again.
          if (slot.gram == gram) return;
          continue;
        }
        // The slot is free or left from an earlier text, so it is taken over. The trigram counts
        // for the other text alone.
        slot = Slot{gram, generation_, 0};
        ++theirs;
        return;
      }
    });
    // The size of the union, with the shared trigrams counted once. "abcd" has {abc, bcd} and
    // "abce" has {abc, bce}: one is shared, the union is 2 + 2 - 1 = 3, and the similarity is 1/3.
    // The divisor is above zero because ours_ is not empty here.
    const std::size_t either = ours_.size() + theirs - shared;
    return static_cast<double>(shared) / static_cast<double>(either);
  }

 private:
  // The largest 32-bit value marks our own slots, so no generation may take it; the comparison
  // resets the count when it gets there.
  static constexpr std::uint32_t kOurs = 0xFFFFFFFF;
  struct Slot {
    std::uint64_t gram = 0;
    std::uint32_t mark = 0;  // kOurs, or the generation of the text that placed it (0: free)
    std::uint32_t seen = 0;  // for ours: the last generation that met it
  };

  // Counted as the trigrams are, a stray byte being one character, so
  // that the bound above never undercounts.
  static std::size_t char_count(std::string_view text) {
    // Used for text with bytes above ASCII, where the size in bytes would overstate the number of
    // characters and weaken the bound.
    std::size_t count = 0;
    for_each_char(text, [&](char32_t, std::size_t) { ++count; });
    return count;
  }

  // The first slot to try. The multiplication mixes the three packed characters, the shift takes
  // the upper 24 bits of the product, and the mask fits them to the table.
  std::size_t home(std::uint64_t gram) const {
    return static_cast<std::size_t>((gram * 0x9E3779B97F4A7C15ULL) >> 40) & (slots_.size() - 1);
  }

  // Room for our trigrams and `theirs` more at half load, ours placed first.
  void rebuild(std::size_t theirs) {
    // Doubling from 64 keeps the capacity a power of two, as the masks require. For 100 trigrams
    // of ours and 200 more, at least 600 slots are needed, so it stops at 1024.
    std::size_t capacity = 64;
    while (capacity < 2 * (ours_.size() + theirs)) capacity *= 2;
    // All marks are wiped, so the generation can start again at 0 and the next comparison runs as
    // 1.
    slots_.assign(capacity, Slot{});
    generation_ = 0;
    // The table is fresh, so the occupied slots met here are our own. The trigrams are distinct,
    // so looking for the next free slot is enough.
    for (std::uint64_t gram : ours_) {
      std::size_t i = home(gram);
      while (slots_[i].mark == kOurs) i = (i + 1) & (capacity - 1);
      slots_[i] = Slot{gram, kOurs, 0};
    }
  }

  // Kept after the constructor for the equality test that opens each comparison.
  std::string normalised_;
  std::vector<std::uint64_t> ours_;  // distinct, sorted
  std::vector<Slot> slots_;
  // Goes up by one with each comparison that reaches the table. That alone turns the marks of the
  // previous text stale, so the slots need no clearing between texts.
  std::uint32_t generation_ = 0;
  // A member rather than a local, so that its capacity is reused from one compared text to the
  // next.
  std::string other_normalised_;
};

// ----------------------------------------------------------- shared writes


std::string_view id_view(const RowId& id) { return std::string_view(reinterpret_cast<const char*>(id.data()), 16); }

// Stores the submission as a new row with the given review state.
DbResult<void> insert_candidate(sqlite3* db, const MemoryCandidateInput& input, const RowId& id,
                                std::string_view status, std::optional<std::string> rejection_reason,
                                std::optional<std::int64_t> reviewed_at, std::int64_t now,
                                std::string_view device_id) {
  // Serves both new pending rows and repeats of rejected ones, which arrive already reviewed: they
  // pass a reason and a review time, while a pending row passes neither.
  Statement statement;
  if (auto ok = statement.prepare(db, statements::kInsertCandidate); !ok) return ok;
  // Eighteen values for ?1 to ?18, in the order of the insert statement. A value added or moved
  // here has to change place there too.
  auto bound = bind_all(
      statement, blob_arg(bytes_of(id)),
      [&](Statement& s, int i) { return bind_optional_text(s, i, input.workspace_id); },
      text_arg(input.namespace_), text_arg(input.content), text_arg(input.kind), double_arg(input.importance),
      double_arg(input.confidence), text_arg(status), text_arg(input.source_kind),
      [&](Statement& s, int i) { return bind_optional_blob(s, i, input.source_session_id); },
      [&](Statement& s, int i) { return bind_optional_blob(s, i, input.source_turn_id); },
      [&](Statement& s, int i) { return bind_optional_int(s, i, input.source_span_start); },
      [&](Statement& s, int i) { return bind_optional_int(s, i, input.source_span_end); },
      text_arg(input.dedupe_hash), [&](Statement& s, int i) { return bind_optional_text(s, i, rejection_reason); },
      int_arg(now), [&](Statement& s, int i) { return bind_optional_int(s, i, reviewed_at); },
      text_arg(device_id));
  if (!bound) return bound;
  auto done = statement.step();
  if (!done) return std::unexpected(done.error());
  return {};
}

// The stored id of the first candidate of the namespace with this hash and
// status, in the order `order_by` gives.
DbResult<std::optional<std::string>> find_by_hash(sqlite3* db, const MemoryCandidateInput& input,
                                                  std::string_view status, std::string_view order_by) {
  // The hash is taken from the input as the caller supplied it and is not computed from the
  // content here.
  Statement statement;
  // `order_by` is pasted into the SQL, so it must be fixed text with a leading space, or empty;
  // the callers pass literals. The values to look for are bound.
  std::string sql =
      "SELECT id FROM memory_candidates WHERE namespace = ?1 AND dedupe_hash = ?2 AND status = ?3" +
      std::string(order_by) + " LIMIT 1";
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind_all(statement, text_arg(input.namespace_), text_arg(input.dedupe_hash), text_arg(status)); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  // The id as raw bytes, which callers can bind or pass on directly.
  return std::optional<std::string>(statement.column_blob(0));
}

// What merge_into needs of a pending row: its raw id, how often it has been seen, and how
// confident it is.
struct PendingRow {
  std::string id;
  std::int64_t approval_count = 0;
  double confidence = 0;
};

// Absorbs a submission into a pending row: seen once more, as confident
// as the more confident of the two, and kept from archiving.
DbResult<CandidateSubmitOutcome> merge_into(sqlite3* db, const PendingRow& row, double confidence, std::int64_t now) {
  // The count comes from an earlier read. The update relies on running in the same immediate
  // transaction, where no other connection can change the row in between.
  const std::int64_t count = row.approval_count + 1;
  Statement statement;
  // The stored content, kind and importance stay as they are; the wording of the new submission is
  // not kept.
  if (auto ok = statement.prepare(
          db, "UPDATE memory_candidates SET approval_count = ?2, confidence = ?3, last_seen_at = ?4 WHERE id = ?1");
      !ok)
    return std::unexpected(ok.error());
  // fmax picks the larger, so 0.6 stored and 0.8 submitted give 0.8. If one of the two is NaN, the
  // other is taken.
  if (auto ok = bind_all(statement, blob_arg(bytes_of(row.id)), int_arg(count),
                         double_arg(std::fmax(row.confidence, confidence)), int_arg(now));
      !ok)
    return std::unexpected(ok.error());
  if (auto done = statement.step(); !done) return std::unexpected(done.error());
  return CandidateSubmitOutcome{CandidateSubmitOutcome::Merged{row_id_from(row.id), count}};
}

// Looks for the same hash among the pending rows of the namespace. It is tried before the
// similarity pass, which has to compare the content of each pending row.
DbResult<std::optional<PendingRow>> find_pending_exact(sqlite3* db, const MemoryCandidateInput& input) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT id, approval_count, confidence FROM memory_candidates "
                                      "WHERE namespace = ?1 AND dedupe_hash = ?2 AND status = 'pending' LIMIT 1");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = bind_all(statement, text_arg(input.namespace_), text_arg(input.dedupe_hash)); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PendingRow>{};
  return std::optional<PendingRow>(
      PendingRow{statement.column_blob(0), statement.column_int64(1), statement.column_double(2)});
}

// The pending row of the namespace most similar to the content, at or
// above the threshold; on a tie the row met first.
DbResult<std::optional<PendingRow>> find_pending_similar(sqlite3* db, const MemoryCandidateInput& input,
                                                         double threshold) {
  // Stepped by hand: each row's content is compared where SQLite keeps
  // it, without a copy, since this pass meets every pending row.
  static constexpr std::string_view kSql = statements::kPendingCandidates;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kSql.data(), static_cast<int>(kSql.size()), &raw, nullptr);
  // Owns the statement from here on, so each return below finalizes it, including those on errors.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  // SQLITE_STATIC makes SQLite use the caller's string without a copy. That holds because the
  // input outlives the statement, which ends with this function.
  rc = sqlite3_bind_text64(raw, 1, input.namespace_.data(), input.namespace_.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  // Built once ahead of the loop, so the submitted text is normalised and indexed a single time
  // for all rows.
  SimilarityProbe probe(input.content);
  std::optional<PendingRow> best;
  double best_similarity = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    // The text has to be fetched before its length, so that the length is that of the UTF-8 form.
    // The pointer is good until the next step, which is long enough for the comparison. A null
    // pointer is treated as empty text.
    const auto* content = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1));
    const double similarity = probe(std::string_view(content ? content : "", length), threshold);
    // The probe answers 0.0 for rows it rules out early, and those drop out here. In this negated
    // form a NaN threshold matches nothing.
    if (!(similarity >= threshold)) continue;
    // Strictly greater is required to replace the best row, so on equal similarity the earlier one
    // stays.
    if (best && !(similarity > best_similarity)) continue;
    const auto* id = static_cast<const char*>(sqlite3_column_blob(raw, 0));
    // The id is copied, because SQLite's buffer does not survive the next step.
    best = PendingRow{std::string(id ? id : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))),
                      sqlite3_column_int64(raw, 2), sqlite3_column_double(raw, 3)};
    best_similarity = similarity;
  }
  // The loop also ends on an error. Any code other than SQLITE_DONE fails the search, and a best
  // match found up to then is discarded.
  if (rc != SQLITE_DONE) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return best;
}

DbResult<std::int64_t> count_pending(sqlite3* db, std::string_view namespace_) {
  Statement statement;
  if (auto ok = statement.prepare(db, "SELECT count(*) FROM memory_candidates WHERE status = 'pending' "
                                      "AND namespace = ?1");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, namespace_); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // An aggregate without GROUP BY yields one row even for an empty namespace, so there is no need
  // to test for a missing row.
  return statement.column_int64(0);
}

// What a reviewer changed, in the words the review feedback records.
std::optional<std::string> review_note(const CandidateApproval& edits, std::string_view stored_content,
                                       std::string_view stored_kind, double stored_importance,
                                       std::string_view content, std::string_view kind, double importance) {
  // A note written by the reviewer replaces the generated text entirely. Otherwise the changes are
  // listed, for example "approved_with_edits: kind fact -> event, importance 0.50 -> 0.80".
  if (edits.note) return edits.note;
  std::vector<std::string> changes;
  if (content != stored_content) changes.emplace_back("content edited");
  if (kind != stored_kind) changes.push_back(fmt::format("kind {} -> {}", stored_kind, kind));
  // Differences no larger than DBL_EPSILON count as rounding and not as an edit.
  if (std::fabs(importance - stored_importance) > DBL_EPSILON)
    changes.push_back(fmt::format("importance {:.2f} -> {:.2f}", stored_importance, importance));
  // An approval without edits or note has no text, and its feedback is stored without a comment.
  if (changes.empty()) return std::nullopt;
  return "approved_with_edits: " + fmt::format("{}", fmt::join(changes, ", "));
}

// NULL gives an absent id. SQLite returns a null pointer for an empty blob too, so the type is
// tested first and the pointer is replaced by "" afterwards.
std::optional<std::string> optional_hex(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, index));
  return hex_of(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, index))));
}
// NULL becomes an empty string; use optional_text where the two must be told apart. The length
// comes from SQLite, so a zero byte inside the text does not cut it short.
std::string text_of(sqlite3_stmt* row, int index) {
  const auto* value = sqlite3_column_text(row, index);
  if (!value) return {};
  return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(sqlite3_column_bytes(row, index)));
}
std::optional<std::string> optional_text(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::nullopt;
  return text_of(row, index);
}
// The type is tested because SQLite reads a NULL integer as 0, which would look like a stored
// value; optional_double does the same for its 0.0.
std::optional<std::int64_t> optional_int(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(row, index);
}
std::optional<double> optional_double(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(row, index);
}

}  // namespace

// ------------------------------------------------------------ text rules

bool is_valid_memory_kind(std::string_view kind) {
  // The match is exact and case-sensitive, so "Fact" is refused.
  static constexpr std::string_view kKinds[] = {"fact", "event", "pattern", "decision", "preference", "postmortem"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

std::string normalize_memory_text(std::string_view input) {
  std::string out;
  normalize_into(input, out);
  return out;
}

// Hashing the normalised text gives "Use tabs!" and "use  tabs" the same hash: case, ASCII
// punctuation and the amount of white space make no difference.
std::string memory_dedupe_hash(std::string_view content) { return text::sha256_hex(normalize_memory_text(content)); }

double memory_text_similarity(std::string_view a, std::string_view b) {
  // A floor of minus infinity turns off the early cut-off, so the exact index is returned however
  // small it is.
  return SimilarityProbe(a)(b, -std::numeric_limits<double>::infinity());
}

DbResult<RowId> parse_observation_id(std::string_view text) {
  auto refused = [] { return std::unexpected(SessionDbError::schema("invalid observation id")); };
  // Sixteen bytes take 32 hex digits. Any other length is refused before the loop indexes the
  // text.
  if (text.size() != 32) return refused();
  RowId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else return refused();
    // The first digit of each pair fills the upper four bits and the second is added below: "a7"
    // gives 160 and then 160 | 7 = 167. Upper-case and lower-case digits are both accepted.
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] | (value << (i % 2 == 0 ? 4 : 0)));
  }
  return id;
}

// Columns are read by position, so the query behind the row must select id, kind, content, session
// id, from_seq and to_seq in that order. The session id is kept as raw bytes and stays empty for
// NULL.
ObservationSourceRecord read_observation_source_record(sqlite3_stmt* row) {
  ObservationSourceRecord record;
  record.id = text_of(row, 0);
  record.kind = text_of(row, 1);
  record.content = text_of(row, 2);
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, 3));
  if (bytes) record.session_id.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, 3)));
  record.from_seq = sqlite3_column_int64(row, 4);
  record.to_seq = sqlite3_column_int64(row, 5);
  return record;
}

// Reads 21 columns by position, 0 to 20, so a query that feeds it must keep this order. The
// candidate's own id is read as text, while the session, turn and entry ids are read as blobs and
// turned into hex here.
MemoryCandidateRecord read_memory_candidate_record(sqlite3_stmt* row) {
  MemoryCandidateRecord r;
  r.id = text_of(row, 0);
  r.workspace_id = optional_text(row, 1);
  r.namespace_ = text_of(row, 2);
  r.content = text_of(row, 3);
  r.kind = text_of(row, 4);
  r.importance = sqlite3_column_double(row, 5);
  r.confidence = sqlite3_column_double(row, 6);
  r.status = text_of(row, 7);
  r.source_kind = text_of(row, 8);
  r.source_session_id = optional_hex(row, 9);
  r.source_turn_id = optional_hex(row, 10);
  r.source_span_start = optional_int(row, 11);
  r.source_span_end = optional_int(row, 12);
  r.dedupe_hash = text_of(row, 13);
  r.approval_count = sqlite3_column_int64(row, 14);
  r.promoted_entry_id = optional_hex(row, 15);
  r.rejection_reason = optional_text(row, 16);
  r.created_at = sqlite3_column_int64(row, 17);
  r.last_seen_at = sqlite3_column_int64(row, 18);
  r.reviewed_at = optional_int(row, 19);
  r.device_id = text_of(row, 20);
  return r;
}

// ----------------------------------------------------------------- entries

DbResult<std::vector<MemoryEntryRecord>> list_memory_entries(const SessionDb& session_db, std::string_view namespace_,
                                                             std::int64_t limit) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  sqlite3_stmt* raw = nullptr;
  static constexpr std::string_view kSql = statements::kListMemoryEntries;
  int rc = sqlite3_prepare_v2(db, kSql.data(), static_cast<int>(kSql.size()), &raw, nullptr);
  // Declared after the lock, so it is destroyed first: the statement is finalized while the
  // connection is still held.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  // Each step stores its result in rc, so the error reported below is that of the bind that
  // failed.
  if ((rc = sqlite3_bind_text64(raw, 1, namespace_.data(), namespace_.size(), SQLITE_TRANSIENT, SQLITE_UTF8)) !=
          SQLITE_OK ||
      (rc = sqlite3_bind_int64(raw, 2, limit)) != SQLITE_OK)
    return std::unexpected(SessionDbError::sqlite_from(db, rc));
  std::vector<MemoryEntryRecord> out;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    MemoryEntryRecord r;
    r.id = text_of(raw, 0);
    r.namespace_ = text_of(raw, 1);
    r.kind = text_of(raw, 2);
    r.content = text_of(raw, 3);
    r.source_session_id = optional_hex(raw, 4);
    r.source_message_id = optional_hex(raw, 5);
    r.confidence = optional_double(raw, 6);
    r.importance = optional_double(raw, 7);
    r.pinned = sqlite3_column_int64(raw, 8) != 0;
    r.superseded_by = optional_hex(raw, 9);
    r.created_at = sqlite3_column_int64(raw, 10);
    r.updated_at = sqlite3_column_int64(raw, 11);
    out.push_back(std::move(r));
  }
  // Anything but SQLITE_DONE means the reading broke off, and the entries gathered so far are not
  // returned.
  if (rc != SQLITE_DONE) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return out;
}

// The memory search statements spell the snippet width out.
static_assert(kSnippetTokens == 64);

DbResult<std::vector<MemoryEntryHit>> search_memory_entries(const SessionDb& session_db, std::string_view query,
                                                            const std::vector<std::string>& namespaces,
                                                            std::int64_t limit) {
  // An empty list of namespaces means a search through all of them, not through none.
  const std::string_view sql =
      namespaces.empty() ? statements::kSearchMemoryEntries : statements::kSearchMemoryEntriesInNamespaces;
  std::string list;
  if (!namespaces.empty()) {
    // The namespaces travel as one JSON array, such as ["a","b"], in a single parameter, so the
    // statement stays the same for any number of them. append_string escapes the names.
    list = "[";
    for (std::size_t i = 0; i < namespaces.size(); ++i) {
      if (i) list += ",";
      vorlith_core::json::append_string(list, namespaces[i]);
    }
    list += "]";
  }

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  // ?3 is bound only for the statement that has it; SQLite reports an error when a parameter that
  // does not exist is bound.
  if ((rc = sqlite3_bind_text64(raw, 1, query.data(), query.size(), SQLITE_TRANSIENT, SQLITE_UTF8)) != SQLITE_OK ||
      (rc = sqlite3_bind_int64(raw, 2, limit)) != SQLITE_OK ||
      (!namespaces.empty() &&
       (rc = sqlite3_bind_text64(raw, 3, list.data(), list.size(), SQLITE_TRANSIENT, SQLITE_UTF8)) != SQLITE_OK))
    return std::unexpected(SessionDbError::sqlite_from(db, rc));
  std::vector<MemoryEntryHit> out;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    MemoryEntryHit h;
    h.id = text_of(raw, 0);
    h.namespace_ = text_of(raw, 1);
    h.kind = text_of(raw, 2);
    h.content = text_of(raw, 3);
    // The snippet sits between the content and the importance, so the columns after it do not line
    // up with those of list_memory_entries.
    h.snippet = text_of(raw, 4);
    h.importance = optional_double(raw, 5);
    h.pinned = sqlite3_column_int64(raw, 6) != 0;
    h.created_at = sqlite3_column_int64(raw, 7);
    h.updated_at = sqlite3_column_int64(raw, 8);
    out.push_back(std::move(h));
  }
  if (rc != SQLITE_DONE) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return out;
}

// -------------------------------------------------------------- candidates

DbResult<std::int64_t> archive_stale_memory_candidates(Connection& connection, std::int64_t now) {
  // The subtraction would overflow for a `now` close to the smallest 64-bit value, so the cutoff
  // is held at that minimum instead.
  const std::int64_t cutoff =
      now < std::numeric_limits<std::int64_t>::min() + kMemoryCandidateStaleMs
          ? std::numeric_limits<std::int64_t>::min()
          : now - kMemoryCandidateStaleMs;
  Statement statement;
  if (auto ok = statement.prepare(connection.get(), statements::kArchiveStaleCandidates); !ok)
    return std::unexpected(ok.error());
  if (auto ok = bind_all(statement, int_arg(now), int_arg(cutoff)); !ok) return std::unexpected(ok.error());
  if (auto done = statement.step(); !done) return std::unexpected(done.error());
  // SQLite reports the rows changed by the latest write on the connection, so this has to be read
  // before another one runs.
  return static_cast<std::int64_t>(sqlite3_changes64(connection.get()));
}

// Takes the lock and passes on to the overload above. Code that already holds the lock, such as a
// submission, calls that overload directly.
DbResult<std::int64_t> archive_stale_memory_candidates(const SessionDb& session_db, std::int64_t now) {
  auto locked = session_db.lock_connection();
  return archive_stale_memory_candidates(locked.connection(), now);
}

DbResult<CandidateSubmitOutcome> submit_memory_candidate(const SessionDb& session_db,
                                                         const MemoryCandidateInput& input) {
  // The clock is read once here; the variant with a given time uses that one value for all it
  // writes.
  return submit_memory_candidate_at(session_db, input, unix_time_ms());
}

DbResult<CandidateSubmitOutcome> submit_memory_candidate_at(const SessionDb& session_db,
                                                            const MemoryCandidateInput& input, std::int64_t now) {
  // Checked before the lock is taken, in this order, and the first failure is reported. Text of
  // nothing but white space counts as empty.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"candidate namespace must not be empty", &input.namespace_},
      {"candidate content must not be empty", &input.content},
      {"candidate kind must not be empty", &input.kind},
      {"candidate source_kind must not be empty", &input.source_kind},
  };
  for (const auto& [message, value] : required)
    if (text::trim_white_space(*value).empty()) return std::unexpected(SessionDbError::schema(std::string(message)));

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  const std::string& device = session_db.device_id();
  // Each successful way through the transaction sets exactly one of these two: the outcome, or the
  // count at which the cap refused the submission.
  std::optional<CandidateSubmitOutcome> outcome;
  std::optional<std::int64_t> refused_at_count;
  // One immediate transaction: the write lock is taken before the first
  // look-up, so another process cannot slip a candidate in between the
  // pending count and the insert, and a failure part-way leaves nothing
  // behind (no rejected row without its feedback row). Only the cap
  // refusal commits, keeping the archiving it did.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Archiving comes first, so that candidates gone stale neither take up room under the cap nor
    // absorb the submission.
    if (auto archived = archive_stale_memory_candidates(locked.connection(), now); !archived)
      return std::unexpected(archived.error());

    auto approved = find_by_hash(db, input, "approved", "");
    if (!approved) return std::unexpected(approved.error());
    if (*approved) {
      // No candidate row is added; the repeat is recorded as positive feedback on the approved
      // one.
      if (auto ok = insert_candidate_feedback_event(locked.connection(), device, **approved, input.source_session_id, 1,
                                                    "duplicate_of_approved", now);
          !ok)
        return ok;
      outcome = CandidateSubmitOutcome{CandidateSubmitOutcome::DuplicateOfApproved{row_id_from(**approved)}};
      return {};
    }

    auto pending = find_pending_exact(db, input);
    if (!pending) return std::unexpected(pending.error());
    // The similarity pass runs only when no pending row has the same hash and the caller gave a
    // threshold.
    if (!*pending && input.similarity_threshold) {
      pending = find_pending_similar(db, input, *input.similarity_threshold);
      if (!pending) return std::unexpected(pending.error());
    }
    // Merging comes before the cap check because it adds no row, so a full namespace still absorbs
    // repeats.
    if (*pending) {
      auto merged = merge_into(db, **pending, input.confidence, now);
      if (!merged) return std::unexpected(merged.error());
      outcome = std::move(*merged);
      return {};
    }

    auto rejected = find_by_hash(db, input, "rejected", " ORDER BY reviewed_at DESC");
    if (!rejected) return std::unexpected(rejected.error());
    if (*rejected) {
      const RowId id = new_row_id();
      // The repeat is stored as a rejected row of its own, reviewed now. As the look-up takes the
      // latest review first, a further repeat is normally matched with this row and not with the
      // first rejection.
      if (auto ok = insert_candidate(db, input, id, "rejected", "duplicate_of_rejected", now, now, device); !ok)
        return ok;
      if (auto ok = insert_candidate_feedback_event(locked.connection(), device, id_view(id), input.source_session_id,
                                                    -1, "duplicate_of_rejected", now);
          !ok)
        return ok;
      outcome = CandidateSubmitOutcome{CandidateSubmitOutcome::DuplicateOfRejected{id, row_id_from(**rejected)}};
      return {};
    }

    auto count = count_pending(db, input.namespace_);
    if (!count) return std::unexpected(count.error());
    // The count is taken before the insert, so a namespace already holding as many rows as the cap
    // refuses the next one.
    if (*count >= kPendingMemoryCandidateCap) {
      refused_at_count = *count;
      // A plain success, so that the transaction commits; the refusal is turned into an error
      // after it.
      return {};
    }

    const RowId id = new_row_id();
    if (auto ok = insert_candidate(db, input, id, "pending", std::nullopt, std::nullopt, now, device); !ok) return ok;
    outcome = CandidateSubmitOutcome{CandidateSubmitOutcome::Inserted{id}};
    return {};
  });
  // A failed transaction is reported ahead of a refusal, since in that case the archiving was not
  // kept either.
  if (!done) return std::unexpected(done.error());
  if (refused_at_count) {
    vorlith_core::log::warn(kLogTarget,
                            "[memory_candidates] namespace '{}' has {} pending rows; rejecting fresh candidate",
                            input.namespace_, *refused_at_count);
    return std::unexpected(SessionDbError::integrity(fmt::format(
        "pending memory candidate cap reached for namespace {} ({})", input.namespace_, *refused_at_count)));
  }
  // Has a value here: the transaction succeeded and the cap did not refuse.
  return std::move(*outcome);
}

DbResult<ApprovedCandidate> approve_memory_candidate(const SessionDb& session_db, std::string_view candidate_id,
                                                     const CandidateApproval& edits) {
  return approve_memory_candidate_at(session_db, candidate_id, edits, unix_time_ms());
}

DbResult<ApprovedCandidate> approve_memory_candidate_at(const SessionDb& session_db, std::string_view candidate_id,
                                                        const CandidateApproval& edits, std::int64_t now) {
  // Candidate ids share the form of session ids, so the same parser turns the hex text into a row
  // id.
  auto parsed = parse_session_id_hex(candidate_id);
  if (!parsed) return std::unexpected(parsed.error());
  const RowId id = *parsed;

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  const std::string& device = session_db.device_id();
  // The entry's id is chosen up front because three places need it: the new entry, the candidate's
  // link to it, and the result.
  ApprovedCandidate approved{id, new_row_id()};
  // Immediate, though the approval only checks one row: a deferred
  // transaction that has read cannot wait for another process's write
  // lock (SQLite refuses at once rather than risk a deadlock), and once
  // that writer commits its snapshot is stale. Taking the lock first
  // waits out the other writer and then reads what it left.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement read;
    if (auto ok = read.prepare(db, "SELECT namespace, content, kind, importance, status, source_session_id "
                                   "FROM memory_candidates WHERE id = ?1");
        !ok)
      return ok;
    if (auto ok = read.bind_blob(1, bytes_of(id)); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    // A missing candidate and one that is no longer pending give different errors, the second
    // naming its status.
    if (!*row)
      return std::unexpected(SessionDbError::schema(fmt::format("candidate {} does not exist", candidate_id)));
    const std::string namespace_ = read.column_text(0);
    const std::string stored_content = read.column_text(1);
    const std::string stored_kind = read.column_text(2);
    const double stored_importance = read.column_double(3);
    const std::string status = read.column_text(4);
    std::optional<std::string> source_session;
    if (!read.column_is_null(5)) source_session = read.column_blob(5);
    // Keeps one candidate from giving two entries: a second approval finds the status "approved"
    // and stops before anything is written.
    if (status != "pending")
      return std::unexpected(SessionDbError::schema(fmt::format(
          "candidate {} is not pending (status={}); only pending candidates can be approved", candidate_id, status)));

    // An edit that is present wins even if it is empty; an absent one leaves the stored value.
    // Content and kind are references, so the edits and the stored strings must last through the
    // inserts below.
    const std::string& content = edits.content ? *edits.content : stored_content;
    const std::string& kind = edits.kind ? *edits.kind : stored_kind;
    const double importance = edits.importance ? *edits.importance : stored_importance;
    const auto note = review_note(edits, stored_content, stored_kind, stored_importance, content, kind, importance);

    // The entry receives the edited values, while the candidate row keeps its content, kind and
    // importance as submitted.
    Statement entry;
    if (auto ok = entry.prepare(db, statements::kInsertApprovedEntry);
        !ok)
      return ok;
    if (auto ok = bind_all(
            entry, blob_arg(bytes_of(approved.entry_id)), text_arg(namespace_), text_arg(kind), text_arg(content),
            [&](Statement& s, int i) {
              return source_session ? s.bind_blob(i, bytes_of(*source_session)) : s.bind_null(i);
            },
            double_arg(importance), int_arg(now), text_arg(device), blob_arg(bytes_of(id)));
        !ok)
      return ok;
    if (auto step = entry.step(); !step) return std::unexpected(step.error());

    Statement update;
    if (auto ok = update.prepare(db, "UPDATE memory_candidates SET status = 'approved', reviewed_at = ?2, "
                                     "promoted_entry_id = ?3 WHERE id = ?1 AND status = 'pending'");
        !ok)
      return ok;
    if (auto ok = bind_all(update, blob_arg(bytes_of(id)), int_arg(now), blob_arg(bytes_of(approved.entry_id))); !ok)
      return ok;
    if (auto step = update.step(); !step) return std::unexpected(step.error());
    // The update repeats the pending condition and must hit exactly one row. Otherwise the error
    // undoes the entry inserted above, so no entry is left without its approved candidate.
    if (sqlite3_changes64(db) != 1)
      return std::unexpected(SessionDbError::schema(
          fmt::format("approve_memory_candidate: candidate {} was not pending at update time", candidate_id)));

    // The views point into source_session and note, which live until the feedback has been
    // written.
    std::optional<std::string_view> session;
    if (source_session) session = *source_session;
    std::optional<std::string_view> comment;
    if (note) comment = *note;
    // The feedback belongs to the same transaction: if it cannot be stored, the entry and the new
    // status are undone as well.
    return insert_feedback_event(locked.connection(), device, id_view(id), session, 1, comment, now);
  });
  if (!done) return std::unexpected(done.error());
  return approved;
}

}  // namespace vorlith_persistence::session_db
