#pragma once
// Params of the terminal session methods (pty_, terminal_ and pane_). The
// terminal sessions take these over when they join the host; until then
// the router reads them so that a shape error is answered as such.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

// The array form takes the fields in this order, the order in which the
// terminal itself lists its creation request.
struct PtyCreateParams {
  std::string id;
  std::optional<std::string> cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> tmuxSessionName;
  std::optional<std::string> agentType;
  std::optional<std::string> runtime;
  std::optional<std::string> cloudAuthMode;
  std::optional<std::string> cloudBaseUrl;
  std::optional<std::string> cloudAccessToken;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PtyCreateParams;
    static const auto d = r::describe<R>(
        "PtyCreateParams", r::UnknownKeys::Reject, r::field("id", &R::id), r::field("cwd", &R::cwd),
        r::field("cols", &R::cols), r::field("rows", &R::rows), r::field("tmuxSessionName", &R::tmuxSessionName),
        r::field("agentType", &R::agentType), r::field("runtime", &R::runtime),
        r::field("cloudAuthMode", &R::cloudAuthMode), r::field("cloudBaseUrl", &R::cloudBaseUrl),
        r::field("cloudAccessToken", &R::cloudAccessToken));
    return d;
  }
};

struct PtyWriteParams {
  std::string id;
  std::optional<std::string> data;
  std::optional<std::string> dataBase64;
  std::optional<std::string> expectedGeneration;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PtyWriteParams;
    static const auto d = r::describe<R>("PtyWriteParams", r::UnknownKeys::Reject, r::field("id", &R::id),
                                         r::field("data", &R::data), r::field("dataBase64", &R::dataBase64),
                                         r::field("expectedGeneration", &R::expectedGeneration));
    return d;
  }
};

struct PtyResizeParams {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PtyResizeParams;
    static const auto d = r::describe<R>("PtyResizeParams", r::UnknownKeys::Reject, r::field("id", &R::id),
                                         r::field("cols", &R::cols), r::field("rows", &R::rows));
    return d;
  }
};

struct PtyKillParams {
  std::string id;
  std::optional<std::string> expectedGeneration;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PtyKillParams;
    static const auto d = r::describe<R>("PtyKillParams", r::UnknownKeys::Reject, r::field("id", &R::id),
                                         r::field("expectedGeneration", &R::expectedGeneration));
    return d;
  }
};

struct PtyIdParams {
  std::string id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PtyIdParams;
    static const auto d = r::describe<R>("PtyIdParams", r::UnknownKeys::Reject, r::field("id", &R::id));
    return d;
  }
};

struct TerminalScrollbackSearchParams {
  std::string query;
  std::vector<std::string> tileIds;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TerminalScrollbackSearchParams;
    static const auto d = r::describe<R>("TerminalScrollbackSearchParams", r::UnknownKeys::Reject,
                                         r::field("query", &R::query), r::field("tileIds", &R::tileIds));
    return d;
  }
};

struct TerminalTileIdsParams {
  std::vector<std::string> tileIds;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TerminalTileIdsParams;
    static const auto d =
        r::describe<R>("TerminalTileIdsParams", r::UnknownKeys::Reject, r::field("tileIds", &R::tileIds));
    return d;
  }
};

struct PaneStartParams {
  std::string tileId;
  std::string paneId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PaneStartParams;
    static const auto d = r::describe<R>("PaneStartParams", r::UnknownKeys::Reject, r::field("tileId", &R::tileId),
                                         r::field("paneId", &R::paneId));
    return d;
  }
};

struct PaneRunParams {
  std::string tileId;
  std::uint64_t runId = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PaneRunParams;
    static const auto d = r::describe<R>("PaneRunParams", r::UnknownKeys::Reject, r::field("tileId", &R::tileId),
                                         r::field("runId", &R::runId));
    return d;
  }
};

struct PaneSendKeysParams {
  std::string tileId;
  std::uint64_t runId = 0;
  std::string data;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PaneSendKeysParams;
    static const auto d = r::describe<R>("PaneSendKeysParams", r::UnknownKeys::Reject,
                                         r::field("tileId", &R::tileId), r::field("runId", &R::runId),
                                         r::field("data", &R::data));
    return d;
  }
};

}  // namespace vorlith_host::router
