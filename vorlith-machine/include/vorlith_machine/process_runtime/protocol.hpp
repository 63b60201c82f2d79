#pragma once
// What the host and the native execution service agree on: where the
// profile's socket lives and how its directory is secured, the length-framed
// JSON exchange with its one deadline per connection, the records that
// travel in the frames, and the peer's identity as the kernel reports it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"

namespace vorlith_machine::process_runtime {

inline constexpr std::size_t kRequestBound = 262'144;
inline constexpr std::size_t kReplyBound = 1'048'576;
inline constexpr std::chrono::seconds kFrameDeadline{2};
inline constexpr std::string_view kDeadlineExceeded = "native frame deadline exceeded";

// Where the service listens: "native-runtime/service.sock" in the profile
// when that path fits a socket address; else
// "$XDG_RUNTIME_DIR/vorlith-native-{first 24 hex of SHA-256 of the root}/service.sock"
// when this user's private runtime directory is there and the path fits;
// else "/tmp/vorlith-native-{euid}-{the same 24 hex}/service.sock". Only
// the last is a name another local user could take first.
std::filesystem::path socket_path(const std::filesystem::path& profile_root);

// Whether `socket` is a path the service of this profile may listen on:
// socket_path's, or a fresh directory that stood in for the /tmp name
// ("/tmp/vorlith-native-{euid}-{hex}-XXXXXX/service.sock").
bool is_profile_socket(const std::filesystem::path& profile_root, const std::filesystem::path& socket);

// Creates the socket's directory (0700) or checks the one there; never
// repairs a directory that is not private to this user. A /tmp name that is
// taken (not ours, not private) is left to its owner and a fresh directory
// beside it is made instead.
std::expected<std::filesystem::path, std::string> prepare_socket_dir(const std::filesystem::path& profile_root);

// The directory socket_path made for the socket alone, which the service
// removes when it ends; none when the socket lives in the profile.
bool socket_dir_is_own(const std::filesystem::path& profile_root, const std::filesystem::path& socket);

// The reply a service writes in place of reading a request it will not
// serve: past its connection bound, or while it stops. The host tells from
// it that the request was never read.
inline constexpr std::string_view kRequestNotRead =
    "native execution service did not read the request; it is busy or stopping";

struct PeerIdentity {
  std::optional<std::uint32_t> pid;
  std::uint32_t uid = 0;
};

// The peer's credentials; the socket is left in blocking mode.
std::expected<PeerIdentity, std::string> peer_identity(int fd);

// One frame exchange: the connected socket, switched to non-blocking mode,
// and the one deadline every read and write of the connection counts against.
class FrameDeadline {
 public:
  // Fails when the socket cannot be made non-blocking.
  static std::expected<FrameDeadline, std::error_code> start(int fd,
                                                             std::chrono::steady_clock::duration budget = kFrameDeadline);

  int fd() const { return fd_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  FrameDeadline(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

struct FrameError {
  enum class Kind { Io, EmptyBody, BodyTooLong, TruncatedLength, TruncatedBody, Json };

  Kind kind = Kind::Io;
  std::error_code io;        // Io
  std::string io_message;    // Io: a text of our own (the deadline), or empty
  std::uint64_t length = 0;  // BodyTooLong: the length; Truncated*: expected
  std::uint64_t bound = 0;   // BodyTooLong: the bound; Truncated*: received
  vorlith_core::json::Error json;  // Json

  static FrameError from_errno(int error_number);
  static FrameError deadline();
  static FrameError of(Kind kind, std::uint64_t length = 0, std::uint64_t bound = 0);
  static FrameError of_json(vorlith_core::json::Error error);

  bool timed_out() const { return kind == Kind::Io && io == std::errc::timed_out; }
  std::string display() const;
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

// Writes everything or fails; never waits past the deadline.
FrameResult<void> send_all(const FrameDeadline& frame, std::span<const std::uint8_t> bytes);
// At least one byte, or 0 at the end of input.
FrameResult<std::size_t> recv_some(const FrameDeadline& frame, std::span<std::uint8_t> buffer);

struct Operation {
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct Launch {
    std::string job;
    std::string claimant;
    bool operator==(const Launch&) const = default;
    static const auto& record_description() {
      static const auto d = vorlith_core::record::describe_variant<Launch>(
          "Operation::Launch", vorlith_core::record::UnknownKeys::Reject, vorlith_core::record::field("job", &Launch::job),
          vorlith_core::record::field("claimant", &Launch::claimant));
      return d;
    }
  };
  struct Interaction {
    std::string command;
    nlohmann::json args;
    bool operator==(const Interaction&) const = default;
    static const auto& record_description() {
      static const auto d = vorlith_core::record::describe_variant<Interaction>(
          "Operation::Interaction", vorlith_core::record::UnknownKeys::Reject,
          vorlith_core::record::field("command", &Interaction::command),
          vorlith_core::record::field("args", &Interaction::args));
      return d;
    }
  };

  std::variant<Status, Shutdown, Resume, Launch, Interaction> value;
  bool operator==(const Operation&) const = default;

  static const auto& tagged_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe_tagged<Operation>(
        "Operation", "operation", &Operation::value, record::unit_variant<Status>("status"),
        record::unit_variant<Shutdown>("shutdown"), record::unit_variant<Resume>("resume"),
        record::struct_variant<Launch>("launch"), record::struct_variant<Interaction>("interaction"));
    return d;
  }
};

struct Request {
  std::string instance;
  Operation operation;
  bool operator==(const Request&) const = default;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<Request>("Request", record::UnknownKeys::Reject,
                                                    record::field("instance", &Request::instance),
                                                    record::field("operation", &Request::operation));
    return d;
  }
};

// {"Ok": value} or {"Err": text}: exactly one member.
struct ReplyResult {
  std::variant<nlohmann::json, std::string> value;  // Ok, Err
  bool operator==(const ReplyResult&) const = default;
  static ReplyResult ok(nlohmann::json v) { return ReplyResult{std::move(v)}; }
  static ReplyResult err(std::string text) { return ReplyResult{std::move(text)}; }
  bool is_ok() const { return value.index() == 0; }
};

struct Reply {
  std::string instance;
  ReplyResult result;
  bool operator==(const Reply&) const = default;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<Reply>("Reply", record::UnknownKeys::Reject,
                                                  record::field("instance", &Reply::instance),
                                                  record::field("result", &Reply::result));
    return d;
  }
};

// A read that finds the peer gone before the first byte of the frame.
struct EndOfInput {};

FrameResult<void> write_request(const FrameDeadline& frame, const Request& request);
FrameResult<std::variant<Request, EndOfInput>> read_request(const FrameDeadline& frame);
FrameResult<void> write_reply(const FrameDeadline& frame, const Reply& reply);
FrameResult<std::variant<Reply, EndOfInput>> read_reply(const FrameDeadline& frame);

}  // namespace vorlith_machine::process_runtime

namespace vorlith_core::record {
template <>
struct Codec<vorlith_machine::process_runtime::ReplyResult> {
  static Status read_text(TextReader& r, vorlith_machine::process_runtime::ReplyResult& out);
  static Status read_value(const nlohmann::json& v, vorlith_machine::process_runtime::ReplyResult& out);
  static void write(json::Writer& w, const vorlith_machine::process_runtime::ReplyResult& v);
};
}  // namespace vorlith_core::record
