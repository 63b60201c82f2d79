#pragma once
// Params of the team and tmux discovery methods and of the team state
// methods (companion_capture_tail included). Team discovery takes these
// over when it joins the host.
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct TeamNameParams {
  std::string teamName;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TeamNameParams;
    static const auto d =
        r::describe<R>("TeamNameParams", r::UnknownKeys::Reject, r::field("teamName", &R::teamName));
    return d;
  }
};

struct TeamTileParams {
  std::string tileId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TeamTileParams;
    static const auto d = r::describe<R>("TeamTileParams", r::UnknownKeys::Reject, r::field("tileId", &R::tileId));
    return d;
  }
};

struct TeamTmuxSessionParams {
  std::string session;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TeamTmuxSessionParams;
    static const auto d =
        r::describe<R>("TeamTmuxSessionParams", r::UnknownKeys::Reject, r::field("session", &R::session));
    return d;
  }
};

struct CompanionCaptureTailParams {
  std::string tileId;
  std::string kind;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionCaptureTailParams;
    static const auto d = r::describe<R>("CompanionCaptureTailParams", r::UnknownKeys::Reject,
                                         r::field("tileId", &R::tileId), r::field("kind", &R::kind));
    return d;
  }
};

}  // namespace vorlith_host::router
