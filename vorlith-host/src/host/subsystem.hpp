#pragma once
// How a subsystem joins the router: a name and the stop steps it offers.
// A subsystem's step says what stopping that part of it does; the router's
// stop tables (host/stop_tables.hpp) say on which path and in which order
// each step runs, within which bound, and what its failure does there. The
// router holds the subsystems in one ordered list (registered_subsystems);
// adding a subsystem is its folder, whose lifecycle header makes its
// Subsystem, plus its entry in that list and its rows in the stop tables.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

struct RouterState;

// The bound and poll interval the stop row gives the step it runs.
struct StepBounds {
  std::chrono::milliseconds bound{0};
  std::chrono::milliseconds poll{0};
};

// Why a step failed: the cause its row logs, and the answer of a step that
// builds its own.
struct StepError {
  std::string cause;
  std::optional<ResponseError> answer;
};
using StepOutcome = std::expected<void, StepError>;

inline StepOutcome fails_if(bool failed) {
  if (failed) return std::unexpected(StepError{});
  return {};
}

inline StepOutcome caused(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(StepError{std::move(outcome.error()), std::nullopt});
  return {};
}

// Polls `done` every `poll` until it holds or the first poll after `bound`.
template <class Fn>
bool poll_until(std::chrono::milliseconds bound, std::chrono::milliseconds poll, Fn&& done) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

class Subsystem {
 public:
  struct Step {
    std::string_view name;
    std::function<StepOutcome(StepBounds)> run;
  };

  Subsystem(std::string_view name, std::vector<Step> steps) : name_(name), steps_(std::move(steps)) {}

  // The first word of its stop rows' labels.
  std::string_view name() const { return name_; }
  // Its stop step called `step`; null when it has none.
  const Step* find(std::string_view step) const {
    for (const auto& s : steps_)
      if (s.name == step) return &s;
    return nullptr;
  }

 private:
  std::string_view name_;
  std::vector<Step> steps_;
};

// Every subsystem of the router, in the order of the objects they stop.
// The steps refer to `state`'s members: the list lives no longer than it.
std::vector<Subsystem> registered_subsystems(RouterState& state);

}  // namespace vorlith_host::router
