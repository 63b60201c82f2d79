// The store side of the feedback methods: each request's statements on the
// worker's own connection, and the closed contract its result is held to
// before anything leaves the host.
#include <sqlite3.h>

#include <cmath>
#include <set>
#include <span>
#include <type_traits>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/bounded_store.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

namespace {

using json = nlohmann::json;
using Value = std::expected<json, std::string>;

// Up to here a double holds every integer exactly. One step further it fails: 2^53 + 1 rounds to
// 2^53, so a reader that keeps numbers as doubles would see another value.
constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr double kMaxSafeReal = 9'007'199'254'740'991.0;

// From here on an error is only its display text; callers further up cannot tell one kind of
// failure from another.
std::unexpected<std::string> failed(const SessionDbError& error) { return std::unexpected(error.display()); }

// The statement's rows, each turned into a value by `read`.
template <class Read>
Value collect_rows(sqlite3* db, std::string_view sql, const std::function<DbResult<void>(Statement&)>& bind,
                   Read read) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return failed(ok.error());
  if (auto ok = bind(statement); !ok) return failed(ok.error());
  // Set to an array at once: a default `json` is null, and a query without rows has to give `[]`,
  // which the checks accept.
  json out = json::array();
  for (;;) {
    // A step has three outcomes: an error, a row, or the end. An error after some rows drops the
    // rows already gathered, so a partial list is not returned.
    auto row = statement.step();
    if (!row) return failed(row.error());
    if (!*row) return out;
    // `read` may decline a row by returning nothing. The SQL LIMIT has counted that row already,
    // so the result can be shorter than the limit although more rows exist.
    if (auto value = read(statement)) out.push_back(std::move(*value));
  }
}

// A blob of n bytes gives 2n lower-case digits: the bytes 0x0a 0xff read as "0aff". NULL stays
// null, which `null_or_hex` accepts and `hex` does not.
json optional_hex(const Statement& row, int index) {
  if (row.column_is_null(index)) return nullptr;
  const std::string blob = row.column_blob(index);
  return vorlith_core::hex_lower(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
}
json optional_text(const Statement& row, int index) {
  if (row.column_is_null(index)) return nullptr;
  return row.column_text(index);
}
// A column's value as it is stored: integer, real, text or null.
json stored(const Statement& row, int index) {
  // SQLite types the value, not the column, so a score may have been stored as text. Keeping the
  // stored type lets `check_recent` refuse such a row instead of seeing a converted number. A blob
  // takes the default branch and is read as text.
  switch (row.column_type(index)) {
    case SQLITE_INTEGER: return row.column_int64(index);
    case SQLITE_FLOAT: return row.column_double(index);
    case SQLITE_NULL: return nullptr;
    default: return row.column_text(index);
  }
}

// A metric's value: a JSON number as a real, anything else 0.0.
double metric_value(const json& payload) {
  // With `{"value": 3}` this gives 3.0, and with `{"value": "3"}` it gives 0.0: a string of digits
  // is not converted.
  if (!payload.is_object()) return 0.0;
  auto it = payload.find("value");
  return it != payload.end() && it->is_number() ? it->get<double>() : 0.0;
}

// JSON has no infinity or NaN, so these become null. The checks demand a number in these places,
// so one such value makes `encode_feedback_result` refuse the whole result.
json real(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Builds the result in two parts: a count and an average for two scored kinds, then the newest
// value of each named metric. Both parts look only as far back as `since`.
Value summary(sqlite3* db, std::int64_t since) {
  json out = json::object();
  // The kind is the bound filter value and also the prefix of two result names, such as
  // "compaction_count". Another kind here needs its names in `check_summary` and `kSummaryKeys`
  // too, or the result is refused for its shape.
  for (const char* kind : {"compaction", "memory_recall"}) {
    Statement statement;
    if (auto ok = statement.prepare(db, statements::kFeedbackScore); !ok) return failed(ok.error());
    // `bound` carries the first failure past the second bind, so one test after both is enough.
    auto bound = statement.bind_text(1, kind);
    if (bound) bound = statement.bind_int64(2, since);
    if (!bound) return failed(bound.error());
    auto row = statement.step();
    if (!row) return failed(row.error());
    // The query has to give one row even when nothing matches; its absence is reported as an
    // error, not turned into a count of zero.
    if (!*row) return failed(no_row_error());
    out[std::string(kind) + "_count"] = statement.column_int64(0);
    out[std::string(kind) + "_avg_score"] = real(statement.column_double(1));
  }
  // The rows at the newest time of their kind, newest first; the first row
  // of a kind wins below, also among rows of the same millisecond. The
  // newest time of each kind is found once, by grouping, rather than by a
  // subquery per row, which grows with the square of the rows and would
  // not finish within the deadline over a long history. A row without a
  // kind never qualifies (its NULL equals nothing).
  Statement latest;
  if (auto ok = latest.prepare(db, statements::kNewestAutoMetrics); !ok) return failed(ok.error());
  if (auto ok = latest.bind_int64(1, since); !ok) return failed(ok.error());
  auto payloads = collect_text_rows(latest);
  if (!payloads) return failed(payloads.error());
  json metrics = json::array();
  // The names already reported. Because the payloads come newest first, keeping the first of a
  // name and dropping the rest keeps the newest.
  std::set<std::string> taken;
  for (const auto& text : *payloads) {
    // The `false` turns off exceptions: malformed text gives a discarded value. That is not an
    // object, so the next line skips it together with arrays and bare numbers.
    auto payload = json::parse(text, nullptr, false);
    if (!payload.is_object()) continue;
    auto kind = payload.find("kind");
    // A missing kind and one that is not a string both become the empty name, which the next line
    // drops.
    std::string name = kind != payload.end() && kind->is_string() ? kind->get<std::string>() : "";
    // `insert` reports false for a name seen before. Two payloads of one kind with values 5 and
    // then 3 leave the single pair with 5.
    if (name.empty() || !taken.insert(name).second) continue;
    metrics.push_back(json::array({name, real(metric_value(payload))}));
  }
  out["auto_metrics"] = std::move(metrics);
  return out;
}

// Points come oldest first, and the limit is applied in that order: when more rows match, those
// nearest to `since_ms` are kept. `json_extract` raises an error on text that is not JSON, so one
// malformed payload would fail the query; `validate` refuses such text when a row is inserted.
Value auto_metric_series(sqlite3* db, const feedback::AutoMetricSeries& request) {
  return collect_rows(
      db,
      "SELECT created_at, metric_payload_json FROM feedback_events WHERE target_kind = 'auto_metric' "
      "AND created_at >= ?1 AND json_extract(metric_payload_json, '$.kind') = ?2 ORDER BY created_at ASC LIMIT ?3",
      [&](Statement& s) -> DbResult<void> {
        auto bound = s.bind_int64(1, request.since_ms);
        if (bound) bound = s.bind_text(2, request.metric_kind);
        if (bound) bound = s.bind_int64(3, kAutoMetricSeriesRowLimit);
        return bound;
      },
      [](const Statement& row) -> std::optional<json> {
        auto payload = json::parse(row.column_text(1), nullptr, false);
        // Only text that cannot be parsed loses its point. A payload that parses but has no
        // numeric value still gives a point, with 0.0.
        if (payload.is_discarded()) return std::nullopt;
        return json::array({row.column_int64(0), real(metric_value(payload))});
      });
}

// The row reader takes columns by position, so the SELECT list and the indexes 0 to 8 have to
// change together.
Value list_recent(sqlite3* db, std::uint32_t limit) {
  return collect_rows(
      db,
      "SELECT id, target_kind, target_id, session_id, score, comment, metric_payload_json, created_at, device_id "
      "FROM feedback_events ORDER BY created_at DESC LIMIT ?1",
      [&](Statement& s) { return s.bind_int64(1, limit); },
      [](const Statement& row) -> std::optional<json> {
        json r = json::object();
        r["id"] = optional_hex(row, 0);
        // Read with its stored type, so that `check_recent` can tell a wrong type from a right
        // one. The score, time and device id below are read in the same way.
        r["target_kind"] = stored(row, 1);
        r["target_id"] = optional_hex(row, 2);
        r["session_id"] = optional_hex(row, 3);
        r["score"] = stored(row, 4);
        r["comment"] = optional_text(row, 5);
        r["metric_payload_json"] = optional_text(row, 6);
        r["created_at"] = stored(row, 7);
        r["device_id"] = stored(row, 8);
        return r;
      });
}

// Takes the SessionDb and locks it here, unlike the readers above, which get a raw handle from a
// caller that holds the lock. Calling this with the lock held would ask for it a second time.
Value list_recent_compactions(const SessionDb& db, std::uint32_t limit) {
  auto locked = db.lock_connection();
  // The qualified name picks the reader declared in the namespace itself, not this function of the
  // same name.
  auto rows = session_db::list_recent_compactions(locked.connection(), limit);
  if (!rows) return failed(rows.error());
  json out = json::array();
  for (const auto& r : *rows)
    out.push_back(json{{"id", r.id},
                       {"session_id", r.session_id},
                       {"from_seq", r.from_seq},
                       {"to_seq", r.to_seq},
                       {"summary_text", r.summary_text},
                       {"tokens_summarized", r.tokens_summarized},
                       {"tokens_summary", r.tokens_summary},
                       {"summarizer_model", r.summarizer_model},
                       {"summarizer_provider", r.summarizer_provider},
                       {"created_at", r.created_at}});
  return out;
}

// ----------------------------------------------------------- the contract

using Check = std::optional<std::string>;  // the failed check's message

// An equal count together with the presence of every wanted name means the same set, as long as
// `keys` has no duplicate. For a and b, an object with a and c has the right size but fails on b;
// one with a, b and c fails on size.
Check exact_keys(const json& value, std::initializer_list<std::string_view> keys) {
  // Tested first because `size` is defined for other values too: a plain number has size 1.
  if (!value.is_object()) return "Feedback result object is invalid";
  if (value.size() != keys.size()) return "Feedback result shape is outside the closed contract";
  for (auto key : keys)
    if (!value.contains(key)) return "Feedback result shape is outside the closed contract";
  return std::nullopt;
}

bool safe_integer(const json& v) {
  // Unsigned values are compared as unsigned: one above the signed range would turn negative when
  // read as int64. The signed branch refuses negatives, and a real such as 3.0 fails both
  // branches.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxSafeInteger);
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= kMaxSafeInteger;
}
bool metric_number(const json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // Both ends are allowed. -1 is the smallest metric accepted, while the counts and times that go
  // through `safe_integer` start at 0.
  return std::isfinite(d) && d >= -1 && d <= kMaxSafeReal;
}
// The type test has to come first: `get_ref` throws when the value is not a string. The other text
// checks keep the same order.
bool hex(const json& v) { return v.is_string() && is_hex_id(v.get_ref<const std::string&>()); }
bool null_or_hex(const json& v) { return v.is_null() || hex(v); }
bool text(const json& v, std::size_t max) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // `max` counts bytes, not characters, so a letter stored as two bytes uses two. A zero byte
  // anywhere refuses the text.
  return s.size() <= max && s.find('\0') == std::string::npos;
}
bool non_blank(const json& v, std::size_t max) {
  // The text has to hold something besides white space: three blanks fit the length but trim to
  // nothing and are refused.
  return text(v, max) && !vorlith_core::utf8::trim_white_space(v.get_ref<const std::string&>()).empty();
}
// 0 and 1 are included. Null means that no value was recorded and passes; text that looks like a
// number does not.
bool unit_or_null(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= 0 && d <= 1;
}

Check check_summary(const json& v) {
  // The names are settled before anything is indexed: `[]` on a const object with a missing name
  // is undefined in this library, so the lookups below rely on this check. The row checks further
  // down start the same way.
  if (auto bad = exact_keys(v, {"compaction_count", "compaction_avg_score", "memory_recall_count",
                                "memory_recall_avg_score", "auto_metrics"}))
    return bad;
  for (const char* count : {"compaction_count", "memory_recall_count"})
    if (!safe_integer(v[count])) return "Feedback summary values are invalid";
  for (const char* average : {"compaction_avg_score", "memory_recall_avg_score"}) {
    const json& a = v[average];
    // The average of scores between -1 and 1 stays in that range. A null, which `real` writes for
    // a value that is not finite, fails the number test.
    if (!a.is_number() || !std::isfinite(a.get<double>()) || std::fabs(a.get<double>()) > 1)
      return "Feedback summary values are invalid";
  }
  const json& metrics = v["auto_metrics"];
  // `summary` lists a name once and seven kinds are known, so a summary of known metrics stays
  // well below 16.
  if (!metrics.is_array() || metrics.size() > 16) return "Feedback summary metrics exceed the item limit";
  for (const auto& item : metrics) {
    if (!item.is_array() || item.size() != 2) return "Feedback summary metric is invalid";
    // `summary` passes on whatever kind a payload names, so this is where an unknown one is met; a
    // single one refuses the whole summary, not just its own pair.
    if (!item[0].is_string() || !is_known_auto_metric_kind(item[0].get_ref<const std::string&>()) ||
        !metric_number(item[1]))
      return "Feedback summary metric is outside the closed contract";
  }
  return std::nullopt;
}

Check check_series(const json& v) {
  if (!v.is_array() || v.size() > 512) return "Trust-signal series exceeds the item limit";
  for (const auto& point : v) {
    if (!point.is_array() || point.size() != 2) return "Trust-signal point is invalid";
    // [1000, 0.5] passes; [-1, 0.5] fails on its time and [1000, null] on its value.
    if (!safe_integer(point[0]) || !metric_number(point[1]))
      return "Trust-signal point is outside the closed contract";
  }
  return std::nullopt;
}

// Two layers: the columns that every row has, then, for auto_metric rows alone, the JSON text
// inside `metric_payload_json`. The first row that fails refuses the whole list.
Check check_recent(const json& v) {
  if (!v.is_array() || v.size() > 100) return "Recent feedback rows exceed the item limit";
  for (const auto& row : v) {
    if (auto bad = exact_keys(row, {"id", "target_kind", "target_id", "session_id", "score", "comment",
                                    "metric_payload_json", "created_at", "device_id"}))
      return bad;
    const json& kind = row["target_kind"];
    const json& score = row["score"];
    const bool kind_ok = kind.is_string() && (kind == "compaction" || kind == "memory_recall" ||
                                              kind == "reflection_insight" || kind == "auto_metric");
    // The score has to be stored as an integer: a real 1.0 is refused although its value is in
    // range.
    const bool score_ok = score.is_null() || (score.is_number_integer() && score.get<std::int64_t>() >= -1 &&
                                              score.get<std::int64_t>() <= 1);
    if (!hex(row["id"]) || !kind_ok || !null_or_hex(row["target_id"]) || !null_or_hex(row["session_id"]) ||
        !score_ok || !(row["comment"].is_null() || text(row["comment"], 16'384)) ||
        !(row["metric_payload_json"].is_null() || text(row["metric_payload_json"], 16'384)) ||
        !safe_integer(row["created_at"]) || !non_blank(row["device_id"], 256))
      return "Recent feedback row is outside the closed contract";
    // Rows of the other kinds are done here: their payload has been checked as text for length and
    // zero bytes, but is not parsed.
    if (kind != "auto_metric") continue;
    // The general check above lets a null payload through, so it has to be ruled out before
    // `get_ref` reads the text.
    if (!row["metric_payload_json"].is_string()) return "Auto-metric feedback row has no payload";
    auto payload = json::parse(row["metric_payload_json"].get_ref<const std::string&>(), nullptr, false);
    if (!payload.is_object()) return "Auto-metric feedback payload is invalid";
    // Counted after parsing, which merges repeated names. With the loop below this allows `kind`,
    // `value` and `window_ms` and nothing else: `{"kind": "fork_count_24h", "value": 3}` passes,
    // and an added `unit` refuses it.
    bool fits = payload.size() <= 3;
    for (const auto& [key, _] : payload.items())
      fits = fits && (key == "kind" || key == "value" || key == "window_ms");
    auto k = payload.find("kind");
    auto value = payload.find("value");
    auto window = payload.find("window_ms");
    // `fits` comes first in each chain, so after one failure the later tests do not run, and an
    // iterator is read only once it is known not to be the end.
    fits = fits && k != payload.end() && k->is_string() &&
           is_known_auto_metric_kind(k->get_ref<const std::string&>());
    fits = fits && value != payload.end() && metric_number(*value);
    // The window may be left out, but when present it has to be an integer: 60 passes, 60.5 and
    // null do not.
    fits = fits && (window == payload.end() || window->is_number_integer());
    if (!fits) return "Auto-metric feedback payload is outside the closed contract";
  }
  return std::nullopt;
}

Check check_memory_entries(const json& v) {
  if (!v.is_array() || v.size() > 100) return "Feedback memory rows exceed the item limit";
  for (const auto& row : v) {
    if (auto bad = exact_keys(row, {"id", "namespace", "kind", "content", "source_session_id", "source_message_id",
                                    "confidence", "importance", "pinned", "superseded_by", "created_at",
                                    "updated_at"}))
      return bad;
    const json& created = row["created_at"];
    const json& updated = row["updated_at"];
    // The order matters at the end: the two times are compared only after both have passed
    // `safe_integer`, since reading another type as a number would throw. Equal times pass, as for
    // an entry that has not been changed.
    if (!hex(row["id"]) || !non_blank(row["namespace"], 1024) || !row["kind"].is_string() ||
        !is_valid_memory_kind(row["kind"].get_ref<const std::string&>()) || !text(row["content"], 262'144) ||
        !null_or_hex(row["source_session_id"]) || !null_or_hex(row["source_message_id"]) ||
        !null_or_hex(row["superseded_by"]) || !unit_or_null(row["confidence"]) || !unit_or_null(row["importance"]) ||
        !row["pinned"].is_boolean() || !safe_integer(created) || !safe_integer(updated) ||
        updated.get<std::int64_t>() < created.get<std::int64_t>())
      return "Feedback memory row is outside the closed contract";
  }
  return std::nullopt;
}

Check check_compactions(const json& v) {
  if (!v.is_array() || v.size() > 100) return "Feedback compaction rows exceed the item limit";
  for (const auto& row : v) {
    if (auto bad = exact_keys(row, {"id", "session_id", "from_seq", "to_seq", "summary_text", "tokens_summarized",
                                    "tokens_summary", "summarizer_model", "summarizer_provider", "created_at"}))
      return bad;
    bool fits = hex(row["id"]) && hex(row["session_id"]);
    for (const char* key : {"from_seq", "to_seq", "tokens_summarized", "tokens_summary", "created_at"})
      fits = fits && safe_integer(row[key]);
    // Reached only when both ends are valid integers. Equal ends are allowed: a compaction of the
    // single message 7 runs from 7 to 7.
    fits = fits && row["from_seq"].get<std::int64_t>() <= row["to_seq"].get<std::int64_t>();
    fits = fits && text(row["summary_text"], 262'144) && non_blank(row["summarizer_model"], 256) &&
           non_blank(row["summarizer_provider"], 128);
    if (!fits) return "Feedback compaction row is outside the closed contract";
  }
  return std::nullopt;
}

// Objects in the order their result defines, not the order a generic map
// keeps; strings as their bytes, so that text that is not UTF-8 is caught.
// The rows as the checks and the ordered writer read them, built directly:
// a megabyte of contents written out as text only to be parsed back cost
// most of the request. A value that is not finite reads as null, as the
// rows' own text form writes it.
json memory_entries_value(const std::vector<MemoryEntryRecord>& entries) {
  // An absent value becomes an explicit null and its name stays in the row, because `exact_keys`
  // wants all twelve names.
  const auto optional_text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  const auto optional_number = [](const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
  };
  json rows = json::array();
  for (const auto& e : entries) {
    rows.push_back(json{{"id", e.id},
                        {"namespace", e.namespace_},
                        {"kind", e.kind},
                        {"content", e.content},
                        {"source_session_id", optional_text(e.source_session_id)},
                        {"source_message_id", optional_text(e.source_message_id)},
                        {"confidence", optional_number(e.confidence)},
                        {"importance", optional_number(e.importance)},
                        {"pinned", e.pinned},
                        {"superseded_by", optional_text(e.superseded_by)},
                        {"created_at", e.created_at},
                        {"updated_at", e.updated_at}});
  }
  return rows;
}

using KeyOrder = std::span<const std::string_view>;

// `keys` orders the objects met at this level. An array hands it on to its items, so one order
// serves a whole list of rows; the members of an object get an empty order. An object nested in a
// member would therefore be written as `{}`, and the checked shapes contain none.
void write_ordered(std::string& out, const json& v, KeyOrder keys) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto key : keys) {
      if (!first) out += ',';
      first = false;
      vorlith_core::json::append_string(out, key);
      out += ':';
      // `at` throws for a missing name. `exact_keys` has confirmed the names before this runs, so
      // writing has to follow the check.
      write_ordered(out, v.at(std::string(key)), KeyOrder{});
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_ordered(out, v[i], keys);
    }
    out += ']';
  } else if (v.is_string()) {
    vorlith_core::json::append_string(out, v.get_ref<const std::string&>());
  } else {
    vorlith_core::json::append_compact(out, v);
  }
}

// These tables fix the order of the output and have to hold the same names as the lists in the
// checks. A name that is only in a check would be left out of the text without notice; one that is
// only here would make `at` throw.
constexpr std::string_view kSummaryKeys[] = {"compaction_count", "compaction_avg_score", "memory_recall_count",
                                            "memory_recall_avg_score", "auto_metrics"};
constexpr std::string_view kRecentKeys[] = {"id",      "target_kind",         "target_id",  "session_id", "score",
                                           "comment", "metric_payload_json", "created_at", "device_id"};
constexpr std::string_view kCompactionKeys[] = {
    "id", "session_id", "from_seq", "to_seq", "summary_text", "tokens_summarized", "tokens_summary",
    "summarizer_model", "summarizer_provider", "created_at"};
constexpr std::string_view kEntryKeys[] = {"id",         "namespace",  "kind",   "content",       "source_session_id",
                                          "source_message_id", "confidence", "importance", "pinned", "superseded_by",
                                          "created_at", "updated_at"};

// Submit and the metric series get no order: one is null and the other holds arrays only, so no
// object asks for one. The spans point at constants of the whole program and stay valid.
KeyOrder key_order(std::string_view operation) {
  if (operation == "summary") return kSummaryKeys;
  if (operation == "list_recent") return kRecentKeys;
  if (operation == "list_recent_compactions") return kCompactionKeys;
  if (operation == "list_memory_entries") return kEntryKeys;
  return {};
}

}  // namespace

// The match is exact, including case. Both the summary and the recent rows are checked against
// this list, so a new kind has to be added here before a result may carry it.
bool is_known_auto_metric_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "fork_count_24h",        "avg_summary_chars",       "chat_turn_count_24h",         "routing_parity_rate",
      "memory_recall_hit_rate", "compaction_trigger_rate", "memory_recall_queries_window"};
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

// Each request type brings its own locking. Submit, memory entries and compactions hand on the
// SessionDb without a lock held here; the remaining three work on a raw handle and share the lock
// taken in the last branch.
std::expected<json, std::string> run_feedback_request(const SessionDb& db, const FeedbackRequest& request) {
  return std::visit(
      [&](const auto& r) -> Value {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, feedback::Submit>) {
          // Only these four fields are taken from the request. The metric payload stays empty, so
          // a submitted auto_metric is refused by `validate`.
          NewFeedback row;
          row.target_kind = r.target_kind;
          row.target_id = r.target_id;
          row.session_id = r.session_id;
          row.score = r.score;
          auto inserted = insert_feedback(db, row);
          if (!inserted) return failed(inserted.error());
          // The new row's id is not passed on: the submit check accepts null and nothing else.
          return json(nullptr);
        } else if constexpr (std::is_same_v<R, feedback::ListMemoryEntries>) {
          auto entries = list_memory_entries(db, r.namespace_, r.limit);
          if (!entries) return failed(entries.error());
          return memory_entries_value(*entries);
        } else if constexpr (std::is_same_v<R, feedback::ListRecentCompactions>) {
          return list_recent_compactions(db, r.limit);
        } else {
          // Held until the result has been built, since the readers below step their statements on
          // this connection.
          auto locked = db.lock_connection();
          // The last `else` accepts only a metric series request: another type added to the
          // variant without its own branch fails to compile there.
          if constexpr (std::is_same_v<R, feedback::Summary>) return summary(locked.db(), r.since_ms);
          else if constexpr (std::is_same_v<R, feedback::ListRecent>) return list_recent(locked.db(), r.limit);
          else return auto_metric_series(locked.db(), r);
        }
      },
      request.value);
}

// The steps depend on their order: the check proves the shape, the writer relies on that shape,
// and the encoding and size tests need the finished text.
std::expected<std::string, std::string> encode_feedback_result(std::string_view operation, const json& value) {
  Check bad;
  if (operation == "submit") bad = value.is_null() ? Check{} : Check{"Feedback submit result is invalid"};
  else if (operation == "summary") bad = check_summary(value);
  else if (operation == "auto_metric_series") bad = check_series(value);
  else if (operation == "list_recent") bad = check_recent(value);
  else if (operation == "list_memory_entries") bad = check_memory_entries(value);
  else if (operation == "list_recent_compactions") bad = check_compactions(value);
  else bad = "Unknown feedback result operation";
  if (bad) return std::unexpected(std::move(*bad));
  std::string text;
  write_ordered(text, value, key_order(operation));
  if (!vorlith_core::utf8::is_valid(text)) return std::unexpected(std::string("Feedback result is not UTF-8"));
  // Measured on the whole text, with names and escapes. The limits per field do not bound it
  // tightly: 100 entries of 262,144 bytes of content are already 26,214,400 bytes.
  if (text.size() > kFeedbackResultByteLimit)
    return std::unexpected(std::string("Feedback result exceeds the byte limit"));
  return text;
}

}  // namespace vorlith_persistence::session_db
