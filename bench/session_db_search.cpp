// Message search over 100,000 and 1,000,000 stored messages, beside its
// own statement run bare on the same index in the same run:
// `search_messages` against the store's search statement (the full-text
// match joined to the message and session rows, with snippets) prepared,
// bound, stepped and every column read by hand, both with the limit the
// front end uses by default (20).
//
// The messages are chat-like text drawn from a synthetic vocabulary with a
// Zipf distribution of word frequency: the three-character query matches
// most messages; each of the eight- and twenty-character lengths is measured
// with a common query (about one message in 200 or 500) and a rare one (one
// in 2,000 or 20,000). FTS5 ranks every match before the limit applies, so
// both sides grow with the match count, which each line reports. The two
// sides are interleaved query by query and compared by their medians. The
// targets, for 8 and 20 characters: at most 1.5 times the bare statement, and
// under 20 ms at 1,000,000 messages.
//
// The data is written in one transaction through the store's own insert
// statements, each prepared once, the text index filled by its insert
// trigger as in use.
//
// Usage: bench-session_db_search [message counts, comma-separated]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/fixtures/connection_settings.hpp"
#include "vorlith_persistence/session_db/fixtures/message_search.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
namespace fixtures = vorlith_persistence::session_db::fixtures;
using Clock = std::chrono::steady_clock;

constexpr int kMessagesPerSession = 50;
constexpr int kWorkspaces = 4;
constexpr std::int64_t kLimit = 20;
// The twenty-character queries, planted into one message in 500 and one in
// 20,000; the synthetic words cannot spell either.
constexpr std::string_view kCommonPhrase = "quartz lantern drift";
constexpr std::string_view kRarePhrase = "amber willow cascade";

using bench_support::fail;

template <class T>
T check(DbResult<T> result, std::string_view what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().display()));
  return std::move(*result);
}

void check(DbResult<void> result, std::string_view what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().display()));
}

struct Scratch : bench_support::ScratchDir {
  Scratch() : ScratchDir("vorlith-bench-search") {}
};

// Words of two to four syllables, lower-case; the first ones are the most
// frequent.
std::vector<std::string> make_vocabulary(std::mt19937_64& random, std::size_t size) {
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s",
                                        "t", "v", "w", "z", "br", "ch", "st", "tr", "pl", "qu", "sh"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "y"};
  static const char* const kCodas[] = {"", "", "", "n", "r", "s", "l", "t", "nd", "rk"};
  std::vector<std::string> words;
  words.reserve(size);
  while (words.size() < size) {
    std::string word;
    const int syllables = 1 + static_cast<int>(random() % 3) + (words.size() > 200 ? 1 : 0);
    for (int s = 0; s < syllables; ++s) {
      word += kOnsets[random() % std::size(kOnsets)];
      word += kVowels[random() % std::size(kVowels)];
      word += kCodas[random() % std::size(kCodas)];
    }
    words.push_back(std::move(word));
  }
  return words;
}

class ZipfSampler {
 public:
  explicit ZipfSampler(std::size_t n) : cumulative_(n) {
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) cumulative_[i] = total += 1.0 / static_cast<double>(i + 1);
    for (double& c : cumulative_) c /= total;
  }
  std::size_t operator()(std::mt19937_64& random) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                    cumulative_.begin()) %
           cumulative_.size();
  }

 private:
  std::vector<double> cumulative_;
};

class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  ~Prepared() { sqlite3_finalize(statement_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  sqlite3_stmt* get() { return statement_; }
  void run() {
    if (sqlite3_step(statement_) != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    sqlite3_reset(statement_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

struct Corpus {
  std::vector<std::string> vocabulary;
  std::string trigram;  // the start of the most frequent word of three or more characters
  std::string common8;  // an eight-character word in about one message in 200
  std::string rare8;    // one in about one message in 2,000
};

// Inserts the workspaces, sessions and messages through prepared
// statements; the triggers index every message as it is inserted.
DbResult<void> insert_rows(sqlite3* raw, std::mt19937_64& random, const Corpus& corpus, const ZipfSampler& zipf,
                           std::int64_t message_count) {
  std::vector<std::string> workspace_ids;
  Prepared workspace(raw, db_sql::kUpsertWorkspace);
  for (int w = 0; w < kWorkspaces; ++w) {
    workspace_ids.push_back(std::string(64, static_cast<char>('a' + w)));
    sqlite3_bind_text(workspace.get(), 1, workspace_ids.back().c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(workspace.get(), 2, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(workspace.get(), 5, "/b", -1, SQLITE_STATIC);
    sqlite3_bind_int64(workspace.get(), 6, 1);
    sqlite3_bind_int64(workspace.get(), 7, 1);
    workspace.run();
  }
  // Parameters left unbound are null: no tile, thinking level, turn,
  // payload or client message id.
  Prepared session(raw, db_sql::kInsertSession);
  sqlite3_bind_text(session.get(), 4, "chat", -1, SQLITE_STATIC);
  sqlite3_bind_text(session.get(), 5, "p", -1, SQLITE_STATIC);
  sqlite3_bind_text(session.get(), 6, "m", -1, SQLITE_STATIC);
  sqlite3_bind_text(session.get(), 9, "bench", -1, SQLITE_STATIC);
  Prepared message(raw, db_sql::kInsertMessage);
  std::string content;
  RowId session_id{};
  for (std::int64_t i = 0; i < message_count; ++i) {
    const std::int64_t seq = i % kMessagesPerSession + 1;
    const std::int64_t at = 1'700'000'000'000 + i;
    if (seq == 1) {
      session_id = new_row_id();
      const std::string& workspace_id = workspace_ids[static_cast<std::size_t>(i / kMessagesPerSession) % kWorkspaces];
      sqlite3_bind_blob(session.get(), 1, session_id.data(), 16, SQLITE_STATIC);
      sqlite3_bind_text(session.get(), 2, workspace_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(session.get(), 8, at);
      session.run();
    }
    content = "{\"text\":\"";
    const int words = 8 + static_cast<int>(random() % 33);
    const auto draw = random() % 20'000;
    const std::string_view planted = draw == 0 ? kRarePhrase : draw % 500 == 1 ? kCommonPhrase : std::string_view();
    for (int w = 0; w < words; ++w) {
      if (w) content += ' ';
      if (!planted.empty() && w == words / 2)
        content += planted;
      else
        content += corpus.vocabulary[zipf(random)];
    }
    content += ".\"}";
    const RowId id = new_row_id();
    sqlite3_bind_blob(message.get(), 1, id.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(message.get(), 2, session_id.data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(message.get(), 4, seq);
    sqlite3_bind_text(message.get(), 5, seq % 2 ? "user" : "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(message.get(), 6, content.c_str(), static_cast<int>(content.size()), SQLITE_STATIC);
    sqlite3_bind_int64(message.get(), 8, at);
    message.run();
  }
  return {};
}

// Fills the database in one transaction, with a large page cache while it
// is built and the default one for the measurements.
Corpus fill(SessionDb& db, std::int64_t message_count) {
  std::mt19937_64 random(20261214);
  Corpus corpus;
  corpus.vocabulary = make_vocabulary(random, 20'000);
  const ZipfSampler zipf(corpus.vocabulary.size());
  for (const std::string& word : corpus.vocabulary)
    if (word.size() >= 3) {
      corpus.trigram = word.substr(0, 3);
      break;
    }
  // With about 24 words a message drawn by Zipf's law over 20,000 words,
  // the word of rank r is in about one message in r / 2.3.
  auto eight_from = [&](std::size_t rank) {
    for (std::size_t i = rank; i < corpus.vocabulary.size(); ++i)
      if (corpus.vocabulary[i].size() == 8) return corpus.vocabulary[i];
    fail("no eight-character word");
  };
  corpus.common8 = eight_from(450);
  corpus.rare8 = eight_from(4500);

  auto locked = db.lock_connection();
  sqlite3* raw = locked.db();
  // Pages go straight to the database file while it is built (a fresh
  // file, no other connection), rather than through the log and a
  // checkpoint; the measurements run in the usual write-ahead mode.
  check(fixtures::use_bulk_fill_settings(raw), "build settings");
  check(run_in_transaction(raw, TransactionKind::Deferred,
                           [&] { return insert_rows(raw, random, corpus, zipf, message_count); }),
        "fill");
  check(fixtures::use_working_settings(raw), "measurement settings");
  return corpus;
}

// The floor: the search's own statement, prepared, bound and stepped by
// hand, every column of every row read.
std::int64_t bare_query(sqlite3* db, const std::string& query) {
  Prepared statement(db, db_sql::kSearchMessages);
  sqlite3_bind_text(statement.get(), 1, query.c_str(), static_cast<int>(query.size()), SQLITE_STATIC);
  sqlite3_bind_int64(statement.get(), 2, kLimit);
  std::int64_t rows = 0;
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(statement.get()); ++c)
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), c));
    ++rows;
  }
  if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
  if (rows && !bytes) fail("the bare search read nothing");
  return rows;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void measure(SessionDb& db, std::int64_t messages, std::string_view label, const std::string& query,
             bool targeted) {
  auto locked = db.lock_connection();
  sqlite3* raw = locked.db();
  const std::int64_t matches = check(fixtures::count_messages_matching(raw, query), "match count");
  std::vector<double> search_ms, bare_ms, filtered_ms;
  std::size_t hits = 0;
  // Slow queries get fewer rounds; every one gets at least nine.
  const auto budget = std::chrono::seconds(6);
  const auto start = Clock::now();
  for (int round = -2; round < 51; ++round) {
    if (round >= 9 && Clock::now() - start > budget) break;
    // Alternate which side goes first, so a warm cache favours neither.
    auto run_search = [&] {
      const auto t = Clock::now();
      auto found = check(search_messages(locked.connection(), query, std::nullopt, kLimit), "search");
      const double ms = elapsed_ms(t);
      hits = found.size();
      if (round >= 0) search_ms.push_back(ms);
    };
    auto run_bare = [&] {
      const auto t = Clock::now();
      bare_query(raw, query);
      if (round >= 0) bare_ms.push_back(elapsed_ms(t));
    };
    if (round % 2) {
      run_search();
      run_bare();
    } else {
      run_bare();
      run_search();
    }
    const auto t = Clock::now();
    check(search_messages(locked.connection(), query, std::string(64, 'b'), kLimit), "filtered search");
    if (round >= 0) filtered_ms.push_back(elapsed_ms(t));
  }
  const double search = median(search_ms);
  const double bare = median(bare_ms);
  using bench_support::field;
  std::string fields =
      field("messages", static_cast<double>(messages), "%.0f") + field("query", query) +
      field("query_chars", static_cast<double>(query.size() - (query.front() == '"' ? 2 : 0)), "%.0f") +
      field("kind", label) + field("matches", static_cast<double>(matches), "%.0f") +
      field("hits", static_cast<double>(hits), "%.0f") +
      field("rounds", static_cast<double>(search_ms.size()), "%.0f") +
      field("median_filtered_search_ms", median(filtered_ms));
  // Over a million messages a search must also take under 20 ms.
  if (targeted && messages >= 1'000'000)
    fields += "\"time_target_ms\":20.0,\"time_met\":" + std::string(search < 20.0 ? "true" : "false") + ",";
  bench_support::print_result(
      {.benchmark = "session_db_search",
       .figure = search,
       .unit = "ms",
       .target = targeted ? bench_support::Target::ratio_at_most(1.5) : bench_support::Target::none(),
       .floor = "bare",
       .floor_figure = bare,
       .fields = std::move(fields)});
}

std::vector<std::int64_t> sizes_from(int argc, char** argv) {
  if (argc < 2) return {100'000, 1'000'000};
  std::vector<std::int64_t> sizes;
  std::string list = argv[1];
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    sizes.push_back(std::stoll(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::int64_t messages : sizes_from(argc, argv)) {
    Scratch scratch;
    auto db = check(SessionDb::open(scratch.base / "sessions.db"), "open");
    const auto build_start = Clock::now();
    const Corpus corpus = fill(db, messages);
    // The corpus's build, shown, not judged.
    bench_support::report_untargeted(
        "session_db_search_build", elapsed_ms(build_start) / 1000, "s", "", 0,
        bench_support::field("messages", static_cast<double>(messages), "%.0f") +
            bench_support::field("db_mib", static_cast<double>(fs::file_size(scratch.base / "sessions.db")) / (1 << 20),
                                 "%.0f"));
    std::fflush(stdout);
    measure(db, messages, "3 characters", corpus.trigram, false);
    measure(db, messages, "8 characters, common", corpus.common8, true);
    measure(db, messages, "8 characters, rare", corpus.rare8, true);
    measure(db, messages, "20 characters, common", "\"" + std::string(kCommonPhrase) + "\"", true);
    measure(db, messages, "20 characters, rare", "\"" + std::string(kRarePhrase) + "\"", true);
  }
  return 0;
}
