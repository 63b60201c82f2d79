#pragma once
// The pending pairing requests of the companion server. A phone that is
// not yet trusted and asks to pair parks a request here, keyed by the
// connection id its connection drew, and waits for one decision: a
// rejection by the user or by a failed verification (resolve), or an
// approval. The table is shared between the manager's state, the run's
// connections and the verification workers, behind the pairing lock; an
// entry is removed only by its own connection or by the stop of its run.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorlith_cloud_session_network/pairing.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_companion::pairing_requests {

using vorlith_cloud_session::PairingVerification;

inline constexpr std::string_view kPairingLockPoisoned = "Pairing lock poisoned";
inline constexpr std::string_view kPairingRequestStale = "Pairing request is stale";

// The one answer a waiting connection gets.
struct PairingDecision {
  std::optional<PairingVerification> verification;
  bool approved = false;
  bool remember = false;
  bool operator==(const PairingDecision&) const = default;
};

namespace detail {
struct ReplyChannel;
}

// The answering half of a request's one-shot reply. Dropping it without
// sending closes the reply, which ends the connection's wait without a
// decision.
class PairingReplySender {
 public:
  explicit PairingReplySender(std::shared_ptr<detail::ReplyChannel> channel);
  PairingReplySender(PairingReplySender&&) noexcept = default;
  PairingReplySender& operator=(PairingReplySender&& other) noexcept;
  PairingReplySender(const PairingReplySender&) = delete;
  PairingReplySender& operator=(const PairingReplySender&) = delete;
  ~PairingReplySender();

  // Hands the decision over and closes the reply; never blocks. False when
  // the connection had stopped waiting, in which case the decision is
  // dropped.
  bool send(PairingDecision decision) &&;

 private:
  void close() noexcept;
  std::shared_ptr<detail::ReplyChannel> channel_;
};

// The waiting half, held by the connection.
class PairingReplyReceiver {
 public:
  explicit PairingReplyReceiver(std::shared_ptr<detail::ReplyChannel> channel);
  PairingReplyReceiver(PairingReplyReceiver&&) noexcept = default;
  PairingReplyReceiver& operator=(PairingReplyReceiver&& other) noexcept;
  PairingReplyReceiver(const PairingReplyReceiver&) = delete;
  PairingReplyReceiver& operator=(const PairingReplyReceiver&) = delete;
  // The connection stopped waiting: a later send answers false.
  ~PairingReplyReceiver();

  // Completes on the awaiting coroutine's executor with the decision, or
  // with none when the sending half went without one. Cancelling the
  // awaiting coroutine ends the wait with operation_aborted and leaves the
  // reply open. One receive at a time.
  boost::asio::awaitable<std::optional<PairingDecision>> receive();

 private:
  void release() noexcept;
  std::shared_ptr<detail::ReplyChannel> channel_;
};

struct PairingReply {
  PairingReplySender sender;
  PairingReplyReceiver receiver;
};
PairingReply make_pairing_reply();

// The verification a claim or a verified result belongs to.
struct PairingClaim {
  std::string claim_id;
  std::string store_intent;
  bool operator==(const PairingClaim&) const = default;
};

struct PendingPairing {
  // Taken out by whoever answers: a request is answered at most once.
  std::optional<PairingReplySender> reply;
  // The nonce of the connection's hello: 64 lower-case hex digits.
  std::string server_nonce;
  // The phone's pairing proof, 1 to 8,192 bytes.
  std::string proof;
  // The cloud verification in progress, cleared when it succeeds.
  std::optional<PairingClaim> claim;
  std::optional<PairingVerification> verification;
  std::optional<std::string> verified_store_intent;
  std::optional<std::string> verified_claim_id;
  // The server run the connection arose in.
  std::uint64_t run_id = 0;
};

// The identity a failed verification reports; a claim id without a store
// intent matches nothing.
struct ResolveIdentity {
  std::string_view claim_id;
  std::optional<std::string_view> store_intent;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using PairingTable = std::unordered_map<std::string, PendingPairing, StringHash, std::equal_to<>>;

// The entry of `connection_id` when it is fresh for `run_id`: a run is
// active, and its id, the entry's run id and `run_id` are one. Null
// otherwise.
PendingPairing* find_fresh(PairingTable& table, std::optional<std::uint64_t> active_run_id,
                           std::string_view connection_id, std::uint64_t run_id);

class PairingRequests {
 public:
  using Lock = vorlith_core::PoisonMutex<PairingTable>::Guard;

  // The pairing lock, or "Pairing lock poisoned" once a holder unwound
  // while holding it. Held only for short work that never blocks.
  std::expected<Lock, std::string> lock();

  // Puts the request under its connection id, replacing an entry of the
  // same key.
  std::expected<void, std::string> insert(std::string connection_id, PendingPairing pending);
  // Drops the entry of a connection that stopped waiting, if it is there.
  std::expected<void, std::string> remove(std::string_view connection_id);
  // Drops every entry, also under a poisoned lock: the stop of a run. Each
  // dropped reply ends its connection's wait.
  void clear() noexcept;
  // Drops the entry of `connection_id` only while nobody has taken it up:
  // no verification claimed or done, no answer sent. Its connection's wait
  // then ends without a decision. False when the entry is gone or taken up.
  std::expected<bool, std::string> withdraw_untouched(std::string_view connection_id);

  // Rejects a fresh request: with no identity (the user's rejection) any
  // fresh request; with one, only a request whose claim, or whose verified
  // ids, are that identity. The entry stays for its connection to remove.
  // "Pairing request is stale" when the request is not fresh, the identity
  // does not match, it was answered already, or its connection has stopped
  // waiting (the reply is then used up).
  std::expected<void, std::string> resolve(std::optional<std::uint64_t> active_run_id, std::string_view connection_id,
                                           std::uint64_t run_id, const std::optional<ResolveIdentity>& identity);

 private:
  vorlith_core::PoisonMutex<PairingTable> table_;
};

}  // namespace vorlith_companion::pairing_requests
