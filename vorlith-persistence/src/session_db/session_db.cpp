#include "vorlith_persistence/session_db/session_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>
#include <system_error>
#include <thread>

#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/session_db/device_id.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/unique_fd.hpp"

namespace vorlith_persistence::session_db {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ errors

SessionDbError SessionDbError::sqlite(SqliteError error) { return SessionDbError(Kind::Sqlite, std::move(error)); }

SessionDbError SessionDbError::sqlite_from(sqlite3* db, int code) {
  SqliteError error;
  error.code = code & 0xff;
  error.extended_code = db ? sqlite3_extended_errcode(db) : code;
  error.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return sqlite(std::move(error));
}

SessionDbError SessionDbError::io(std::error_code code) { return io(code.message()); }
SessionDbError SessionDbError::io(std::string text) { return SessionDbError(Kind::Io, std::move(text)); }
SessionDbError SessionDbError::busy() { return SessionDbError(Kind::Busy, std::monostate{}); }
SessionDbError SessionDbError::schema(std::string text) { return SessionDbError(Kind::Schema, std::move(text)); }
SessionDbError SessionDbError::integrity(std::string text) { return SessionDbError(Kind::Integrity, std::move(text)); }

std::string SessionDbError::display() const {
  switch (kind_) {
    case Kind::Sqlite: return "sqlite: " + std::get<SqliteError>(payload_).message;
    case Kind::Io: return "io: " + std::get<std::string>(payload_);
    case Kind::Busy: return "session database busy";
    case Kind::Schema: return "schema: " + std::get<std::string>(payload_);
    case Kind::Integrity: return "integrity: " + std::get<std::string>(payload_);
  }
  return {};
}

std::string SessionDbError::message() const {
  switch (kind_) {
    case Kind::Sqlite: return std::get<SqliteError>(payload_).message;
    case Kind::Busy: return display();
    case Kind::Io:
    case Kind::Schema:
    case Kind::Integrity: return std::get<std::string>(payload_);
  }
  return {};
}

std::string SessionDbError::debug() const {
  auto quoted = [](std::string_view name, std::string_view text) {
    std::string out(name);
    out += '(';
    vorlith_core::json::append_string(out, text);
    out += ')';
    return out;
  };
  switch (kind_) {
    case Kind::Sqlite: return quoted("Sqlite", std::get<SqliteError>(payload_).message);
    case Kind::Io: return quoted("Io", std::get<std::string>(payload_));
    case Kind::Busy: return "Busy";
    case Kind::Schema: return quoted("Schema", std::get<std::string>(payload_));
    case Kind::Integrity: return quoted("Integrity", std::get<std::string>(payload_));
  }
  return {};
}

// -------------------------------------------------------------- connection

struct Connection::StatementCache {
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  std::map<std::string, Entry, std::less<>> statements;
  // The entry of each statement handed out, so that giving one back finds
  // it by its handle instead of measuring and comparing its whole text
  // against the cached texts on every use.
  std::unordered_map<const sqlite3_stmt*, Entry*> entries;
};

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      progress_(std::move(other.progress_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection dropped(std::move(*this));
    db_ = std::exchange(other.db_, nullptr);
    progress_ = std::move(other.progress_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::finalize_cached() {
  if (!cache_) return;
  for (auto& [sql, entry] : cache_->statements) sqlite3_finalize(entry.statement);
  cache_.reset();
}

Connection::~Connection() {
  // Statements still prepared would keep the connection open as a zombie.
  finalize_cached();
  if (!db_) return;
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  sqlite3_busy_handler(db_, nullptr, nullptr);
  // The last connection to close checkpoints the log; a failure to close
  // changes nothing.
  sqlite3_close_v2(db_);
}

DbResult<sqlite3_stmt*> Connection::cached_statement(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->statements.find(sql);
  if (found != cache_->statements.end()) {
    if (found->second.in_use) return nullptr;
    found->second.in_use = true;
    // A caller that stopped stepping early left it mid-run.
    sqlite3_reset(found->second.statement);
    sqlite3_clear_bindings(found->second.statement);
    return found->second.statement;
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(SessionDbError::sqlite_from(db_, rc));
  }
  auto added = cache_->statements.emplace(std::string(sql), StatementCache::Entry{statement, true});
  cache_->entries.emplace(statement, &added.first->second);
  return statement;
}

void Connection::release_cached(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (!cache_) return;
  if (auto found = cache_->entries.find(statement); found != cache_->entries.end()) found->second->in_use = false;
}

namespace {

// The connections this thread holds through SessionDb::Locked, the newest
// last. A handful at most, so a scan is cheapest.
thread_local std::vector<Connection*> t_locked_connections;

}  // namespace

Connection* connection_locked_by_this_thread(sqlite3* db) {
  if (!db) return nullptr;
  for (auto it = t_locked_connections.rbegin(); it != t_locked_connections.rend(); ++it)
    if ((*it)->get() == db) return *it;
  return nullptr;
}

namespace {

int progress_callback(void* context) {
  const auto* state = static_cast<const ProgressDeadline*>(context);
  if (state->cancelled && state->cancelled->load(std::memory_order_acquire)) return 1;
  return std::chrono::steady_clock::now() >= state->deadline ? 1 : 0;
}

}  // namespace

void set_sqlite_progress_deadline(Connection& connection, std::shared_ptr<const std::atomic<bool>> cancelled,
                                  std::chrono::steady_clock::time_point deadline) {
  auto state = std::make_unique<ProgressDeadline>(ProgressDeadline{std::move(cancelled), deadline});
  sqlite3_progress_handler(connection.db_, 1000, progress_callback, state.get());
  connection.progress_ = std::move(state);  // the handler it replaced no longer points at the old state
}

void clear_sqlite_progress_deadline(Connection& connection) {
  sqlite3_progress_handler(connection.db_, 0, nullptr, nullptr);
  connection.progress_.reset();
}

// ------------------------------------------------------------------ batches

DbResult<void> execute_batch(sqlite3* db, std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteError error{rc & 0xff, sqlite3_extended_errcode(db), message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(SessionDbError::sqlite(std::move(error)));
}

// --------------------------------------------------------- ids and clocks

namespace {

std::atomic<std::uint64_t>& row_id_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace

std::int64_t unix_time_ms() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

RowId new_row_id() {
  const auto millis = static_cast<std::uint64_t>(unix_time_ms());
  const std::uint64_t c = row_id_counter().fetch_add(1, std::memory_order_relaxed);
  const auto p = static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid()));
  timespec second{};
  std::uint64_t n = 0;
  if (::clock_gettime(CLOCK_REALTIME, &second) == 0 && second.tv_sec >= 0)
    n = static_cast<std::uint64_t>(second.tv_nsec);
  const std::uint64_t m = (p * 0xBF58476D1CE4E5B9ULL) ^ (n * 0x94D049BB133111EBULL) ^ (c * 0x9E3779B97F4A7C15ULL);

  RowId id{};
  for (int i = 0; i < 6; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(m >> (8 * i));
  id[14] = static_cast<std::uint8_t>(c ^ (m >> 8));
  id[15] = static_cast<std::uint8_t>((m >> 16) ^ (c >> 8));
  return id;
}

// --------------------------------------------------------------- device id

namespace {

// The private-file reader refuses a file that is too long, holds a control
// character, or is reached through a link; such a file carries no usable id.
bool is_refused_device_id(const profile::ProfileStoreError& error) {
  using Kind = profile::ProfileStoreError::Kind;
  if (error.kind == Kind::TooLarge || error.kind == Kind::InvalidDeviceId) return true;
  if (error.kind != Kind::Profile || !error.profile) return false;
  if (error.profile->kind == profile::ProfileError::Kind::UnsafePath) return true;
  return error.profile->kind == profile::ProfileError::Kind::Io &&
         error.profile->error.code == std::errc::too_many_symbolic_link_levels;
}

}  // namespace

DbResult<std::string> load_or_create_device_id(const fs::path& database_path) {
  fs::path directory = database_path.parent_path();
  if (directory.empty()) return std::unexpected(SessionDbError::schema("session db path must have a parent directory"));
  auto layout = profile::ProfileLayout::primary(directory);

  auto read = read_device_id(layout);
  if (read && *read) return std::move(**read);
  if (!read) {
    if (!is_refused_device_id(read.error())) return std::unexpected(SessionDbError::io(read.error().describe()));
    vorlith_core::log::warn(kLogTarget, "[session-db] replacing unusable device id file: {}", read.error().describe());
    // The atomic writer never replaces a link, so a planted one goes first;
    // unlinking removes the link itself, never its target.
    fs::path file = directory / kDeviceIdFile;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file.c_str()) != 0)
      return std::unexpected(SessionDbError::io(std::error_code(errno, std::generic_category())));
  }
  std::string id = make_device_id();
  if (auto written = profile::write_private_file(layout, kDeviceIdFile, id); !written)
    return std::unexpected(SessionDbError::io(written.error().display()));
  return id;
}

// -------------------------------------------------------------------- open

namespace {

SessionDbError symlink_refusal() {
  return SessionDbError::sqlite(
      {SQLITE_CANTOPEN, SQLITE_CANTOPEN_SYMLINK, sqlite3_errstr(SQLITE_CANTOPEN_SYMLINK)});
}

// Creates the database file owner-only whatever the umask, so that SQLite,
// which gives its -wal and -shm files the mode of the database, creates
// those owner-only too. An existing file is left as it is; a link at the
// database is left for SQLite's no-follow open to refuse.
DbResult<void> create_private_database_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    if (::fchmod(fd.get(), 0600) != 0)
      return std::unexpected(SessionDbError::io(std::error_code(errno, std::generic_category())));
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(SessionDbError::io(std::error_code(errno, std::generic_category())));
}

// A link at the write-ahead log or shared-memory file would let SQLite
// write our pages wherever it points.
DbResult<void> refuse_linked_companions(const fs::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = path;
    companion += suffix;
    struct stat st {};
    if (::lstat(companion.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(symlink_refusal());
  }
  return {};
}

DbResult<Connection> open_connection(const fs::path& path) {
  if (!sqlite3_threadsafe())
    return std::unexpected(SessionDbError::sqlite({SQLITE_MISUSE, SQLITE_MISUSE, "SQLite library is not thread-safe"}));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  Connection connection(raw);  // closes even a handle whose open failed
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return connection;
}

}  // namespace

DbResult<SessionDb> SessionDb::open(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (path.empty() || !path.has_relative_path() || (parent == path))
    return std::unexpected(SessionDbError::schema("session database path must have a parent directory"));
  fs::path file_name = path.filename();
  if (file_name.empty() || file_name == "." || file_name == "..")
    return std::unexpected(SessionDbError::schema("session database path must have a filename"));

  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return std::unexpected(SessionDbError::io(ec));
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected(SessionDbError::io(ec));
  fs::path database = canonical_parent / file_name;

  if (auto ok = refuse_linked_companions(database); !ok) return std::unexpected(ok.error());
  if (auto ok = create_private_database_file(database); !ok) return std::unexpected(ok.error());
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(connection.error());
  sqlite3* db = connection->get();

  if (auto ok = execute_batch(db, statements::kConnectionPragmas); !ok) return std::unexpected(ok.error());
  if (auto ok = run_session_migrations(db); !ok) return std::unexpected(ok.error());

  auto device_id = load_or_create_device_id(database);
  if (!device_id) return std::unexpected(device_id.error());

  fs::path canonical = fs::canonical(database, ec);
  if (ec) return std::unexpected(SessionDbError::io(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return std::unexpected(SessionDbError::io(std::error_code(errno, std::generic_category())));
  FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};

  return SessionDb(std::make_shared<State>(std::move(canonical), std::move(*device_id), identity,
                                           std::move(*connection)));
}

SessionDb::Locked::Locked(vorlith_core::PoisonMutex<Connection>::Guard guard) : guard_(std::move(guard)) {
  t_locked_connections.push_back(&*guard_);
  registered_ = true;
}

SessionDb::Locked::Locked(Locked&& other) noexcept
    : guard_(std::move(other.guard_)), registered_(std::exchange(other.registered_, false)) {}

SessionDb::Locked::~Locked() {
  if (!registered_) return;
  Connection* connection = &*guard_;
  for (auto it = t_locked_connections.rbegin(); it != t_locked_connections.rend(); ++it) {
    if (*it == connection) {
      t_locked_connections.erase(std::next(it).base());
      break;
    }
  }
}

SessionDb::Locked SessionDb::lock_connection() const {
  auto guard = state_->connection.lock();
  if (guard.poisoned()) throw SessionDbPoisoned();
  if (!*guard) throw SessionDbClosed();
  return Locked(std::move(guard));
}

std::optional<SessionDb::Locked> SessionDb::try_lock_connection() const {
  auto guard = state_->connection.try_lock();
  if (!guard || guard->poisoned() || !**guard) return std::nullopt;
  return Locked(std::move(*guard));
}

DbResult<void> SessionDb::close(std::chrono::steady_clock::time_point deadline) const {
  using Clock = std::chrono::steady_clock;
  // Tried again every 5 ms while another thread holds the connection.
  auto try_close = [&]() -> std::optional<DbResult<void>> {
    auto guard = state_->connection.try_lock();
    if (!guard) return std::nullopt;
    Connection& connection = **guard;
    if (!connection) return DbResult<void>{};
    DbResult<void> outcome;
    if (!guard->poisoned()) {
      sqlite3* db = connection.get();
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      sqlite3_busy_timeout(db, static_cast<int>(std::clamp<decltype(left)>(left, 0, kBusyTimeoutMs)));
      int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      if (rc != SQLITE_OK) outcome = std::unexpected(SessionDbError::sqlite_from(db, rc));
    }
    // Closed here, under the lock; the guarded connection is left empty.
    Connection closing(std::move(connection));
    return outcome;
  };
  for (;;) {
    if (auto done = try_close()) return std::move(*done);
    if (Clock::now() >= deadline) return std::unexpected(SessionDbError::busy());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vorlith_persistence::session_db
