/*
 * Ties an agent's answer to the question that caused it, and keeps questions to one at a time per
 * tile. check_reply_state waits for a ready state and then has correlate_reply collect the
 * assistant text that follows the matching user turn past the boundary. Transcripts are opened as
 * regular files only, and one found late must also be no older than the question. The set behind
 * acquire_ask and release_ask is shared by the whole process, so each successful acquire needs a
 * release or the tile stays taken.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_agent/tools/builtin/agent/reply.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/io.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::tools::builtin::agent {
namespace {

namespace history = vorlith_cli_agents::history;
using vorlith_platform::UniqueFd;

static_assert(std::is_same_v<QuestionTime::duration, std::chrono::nanoseconds>,
              "a creation time must compare with the question's to the nanosecond");

std::string os_error_text(int err) {
  return vorlith_platform::describe_os_error(std::error_code(err, std::system_category()));
}

bool is_ready_state(std::string_view state) {
  return state == "idle" || state == "failed" || state == "stopped" || state == "completed";
}

// Seconds and nanoseconds are added without rounding: 5 s and 250 ns become 5000000250 ns.
QuestionTime time_of(const struct statx_timestamp& t) {
  return QuestionTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// The tiles with a question outstanding. Its operations never leave the set
// half-changed, so a poisoned lock guards a set that is still whole.
using AsksInFlight = vorlith_core::PoisonMutex<std::set<std::string, std::less<>>>;

// Never destroyed: an ask may still end while the process exits.
AsksInFlight& asks_in_flight() {
  static auto* asks = new AsksInFlight();
  return *asks;
}

}  // namespace

// An error means that the answer cannot be tied to the question, nullopt that it is not there yet,
// and text that there is some. The text may still be growing; check_reply_state guards against
// that by testing the state first.
std::expected<std::optional<std::string>, std::string> correlate_reply(const std::string& transcript_path,
                                                                       AgentKind kind, ReplyBoundary boundary,
                                                                       std::string_view question) {
  auto read = history::read_session_history(transcript_path, kind, history::kMaxHistoryMessages, boundary);
  if (!read) return std::unexpected(std::move(read.error()));
  // A turn left out could be a second question or the part of the answer
  // that changes its meaning.
  if (read->malformed_records != 0 || read->content_truncated) return std::unexpected(std::string(kIncompleteTurnsText));
  // The last line is still being written and may belong to the answer, so the caller should look
  // again.
  if (read->incomplete_line) return std::nullopt;

  const std::string_view asked = vorlith_core::utf8::trim_white_space(question);
  bool question_seen = false;
  std::string reply;
  for (const auto& turn : read->turns) {
    if (turn.role == "user") {
      // Any user turn after the question, even one with the same words, leaves it open which one
      // the agent answered. User turns before the match are passed over. So "x", "q", then replies
      // "a" and "b" give "a\nb" for the question "q".
      if (question_seen) return std::unexpected(std::string(kAmbiguousReplyText));
      // Only white space at the ends is forgiven; the rest must match exactly.
      question_seen = vorlith_core::utf8::trim_white_space(turn.text) == asked;
    } else if (turn.role == "assistant" && question_seen && !turn.text.empty()) {
      if (!reply.empty()) reply.push_back('\n');
      reply += turn.text;
    }
  }
  if (!question_seen || reply.empty()) return std::nullopt;
  return reply;
}

// Folds errors and "not yet" into nullopt, for a caller that wants whatever text there is and has
// no use for the reason.
std::optional<std::string> correlate_reply_lenient(const std::string& transcript_path, AgentKind kind,
                                                   ReplyBoundary boundary, std::string_view question) {
  auto reply = correlate_reply(transcript_path, kind, boundary, question);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::expected<std::optional<Reply>, std::string> check_reply_state(const std::string& transcript_path,
                                                                   AgentKind kind, ReplyBoundary boundary,
                                                                   std::string_view question) {
  // The state is read before the turns. The other way round, the agent could finish in between,
  // and a partial text would be taken for the complete answer.
  const auto state = vorlith_cli_agents::jsonl::read_transcript_state(transcript_path, kind).state;
  if (!is_ready_state(state)) return std::nullopt;
  auto reply = correlate_reply(transcript_path, kind, boundary, question);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Must come before the test for an empty reply: an agent that failed without a word would
  // otherwise be waited for until the deadline.
  if (state == "failed") return Reply{reply->value_or(std::string()), true};
  if (!*reply) return std::nullopt;
  return Reply{std::move(**reply), false};
}

// A path with a NUL inside is refused as EINVAL, because c_str() would end at the NUL and open
// some other file.
std::expected<UniqueFd, std::string> open_transcript(const std::string& path) {
  // Non-blocking so that a FIFO at the path is refused below instead of
  // holding this thread until some writer opens it.
  UniqueFd fd(path.find('\0') == std::string::npos
                  ? vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); })
                  : (errno = EINVAL, -1));
  if (!fd) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    // Sockets cannot be opened at all; they are no transcript either.
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(std::string(kNotRegularTranscriptText));
    return std::unexpected(os_error_text(err));
  }
  // Checks the descriptor rather than the path, so the file tested is the file that will be read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularTranscriptText));
  // Non-blocking mode was needed only for the open. Clearing just that bit leaves the other status
  // flags as they were.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  return fd;
}

UniqueFd open_transcript_descriptor(const std::string& path) {
  auto fd = open_transcript(path);
  return fd ? std::move(*fd) : UniqueFd();
}

std::expected<UniqueFd, std::string> check_late_transcript(const std::string& path, QuestionTime asked_at) {
  auto fd = open_transcript(path);
  if (!fd) return fd;
  struct statx stx {};
  // With AT_EMPTY_PATH the empty name stands for the descriptor itself. The call can succeed on a
  // file system without creation times, so the mask must confirm that the field was filled in.
  if (::statx(fd->get(), "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0)
    return std::unexpected(std::string(kCreationTimeUnavailableText));
  // A creation time equal to the question's passes; one nanosecond earlier does not.
  if (time_of(stx.stx_btime) < asked_at) return std::unexpected(std::string(kPredatesQuestionText));
  return fd;
}

// Tries the slot before looking at the clock, so even a deadline long past gets one attempt.
bool acquire_ask(std::string_view tile_id, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      // The lock lives only in this inner block; held through the sleep, it would keep release_ask
      // from freeing the tile.
      auto guard = asks_in_flight().lock();
      // The insertion is both test and claim, so two threads cannot both take the same tile.
      if (guard->emplace(tile_id).second) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kAskRecheckInterval, deadline - now));
  }
}

void release_ask(std::string_view tile_id) {
  // The end of an ask must free its tile whatever happened to the lock.
  auto guard = asks_in_flight().lock();
  // A tile that is not in the set is left alone, so an extra release does no harm.
  if (auto found = guard->find(tile_id); found != guard->end()) guard->erase(found);
}

#ifdef VORLITH_TEST_SEAMS
void poison_asks_in_flight_for_tests() {
  try {
    // The guard must still be held at the throw, so that it is destroyed while the exception
    // unwinds.
    auto guard = asks_in_flight().lock();
    throw std::runtime_error("poisoning the asks in flight");
  } catch (const std::runtime_error&) {
  }
}
#endif

}  // namespace vorlith_agent::tools::builtin::agent
