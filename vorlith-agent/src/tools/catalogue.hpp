#pragma once
// The built-in tool catalogue as data: one row per tool, in catalogue order,
// and one row per argument (the rows are in catalogue.cpp). A tool's row
// carries its body and the traits the executor and the turn decide on; the
// registry builds every definition from the rows, the classifier and the
// executor find a tool through their one name index, and nothing else
// spells a tool's name, text or schema.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorlith_agent/tools/classify.hpp"
#include "vorlith_agent/tools/definition.hpp"
#include "vorlith_agent/tools/dispatch.hpp"
#include "tools/handlers.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::catalogue {

// The schema "type" of an argument.
enum class ArgType : std::uint8_t { String, Integer, Number, Boolean, Array, Object };

// An argument schema's keywords besides "type" and "description"; unset ones
// are left out of the schema. Rows set them by chaining from K, one call per
// keyword under its JSON Schema name: K.minimum(4).maximum(8192).
//
// A list is one text whose items are separated by single spaces. "enum"
// values take the argument's own type: one_of("2 3") of an integer argument
// is [2,3], one_of("true") of a boolean one is [true]. For an array,
// items() is the type of its elements and item_min_length() and
// item_max_length() bound its string elements, while required() and
// closed() belong to its object elements; for an object they belong to the
// object itself.
struct Keywords {
  std::string_view one_of_;
  std::optional<std::uint64_t> minimum_;
  std::optional<std::uint64_t> maximum_;
  std::optional<std::uint64_t> min_length_;
  std::optional<std::uint64_t> max_length_;
  std::optional<std::uint64_t> min_items_;
  std::optional<std::uint64_t> max_items_;
  bool unique_items_ = false;
  std::string_view pattern_;
  std::optional<ArgType> items_;
  std::optional<std::uint64_t> item_min_length_;
  std::optional<std::uint64_t> item_max_length_;
  std::string_view required_;  // in this order
  bool closed_ = false;        // "additionalProperties": false

  // Defined before its callers: clang cannot evaluate a member template in a
  // constant expression when its definition comes later in the class.
  template <class Field, class Value>
  constexpr Keywords with(Field Keywords::*field, Value value) const {
    Keywords copy = *this;
    copy.*field = value;
    return copy;
  }

  constexpr Keywords one_of(std::string_view v) const { return with(&Keywords::one_of_, v); }
  constexpr Keywords minimum(std::uint64_t v) const { return with(&Keywords::minimum_, v); }
  constexpr Keywords maximum(std::uint64_t v) const { return with(&Keywords::maximum_, v); }
  constexpr Keywords min_length(std::uint64_t v) const { return with(&Keywords::min_length_, v); }
  constexpr Keywords max_length(std::uint64_t v) const { return with(&Keywords::max_length_, v); }
  constexpr Keywords min_items(std::uint64_t v) const { return with(&Keywords::min_items_, v); }
  constexpr Keywords max_items(std::uint64_t v) const { return with(&Keywords::max_items_, v); }
  constexpr Keywords unique_items() const { return with(&Keywords::unique_items_, true); }
  constexpr Keywords pattern(std::string_view v) const { return with(&Keywords::pattern_, v); }
  constexpr Keywords items(ArgType v) const { return with(&Keywords::items_, v); }
  constexpr Keywords item_min_length(std::uint64_t v) const { return with(&Keywords::item_min_length_, v); }
  constexpr Keywords item_max_length(std::uint64_t v) const { return with(&Keywords::item_max_length_, v); }
  constexpr Keywords required(std::string_view v) const { return with(&Keywords::required_, v); }
  constexpr Keywords closed() const { return with(&Keywords::closed_, true); }

};
inline constexpr Keywords K{};

// A schema without a "description" key.
inline constexpr std::string_view kNoDescription{};

// One argument. Its path names a member of a nested object after a dot
// ("flow_contract.limits") and a member of an array's object elements after
// "[]." ("roles[].key"). A tool's rows come in the order its definition lists
// them, each nested member after its parent.
struct Arg {
  std::string_view path;
  ArgType type = ArgType::String;
  Keywords keywords;
  std::string_view description;
};

// What code outside the table decides on a tool by, one bit each.
enum Trait : std::uint8_t {
  // Starts other agents: a durable turn that calls it owns delegated work
  // that no worker row records.
  kStartsAgents = 1 << 0,
  // Hands work to another agent or worker: its result is recorded as a
  // delegation, not as evidence of the user's postcondition.
  kDelegates = 1 << 1,
  // A check whose result can show the user's postcondition.
  kChecks = 1 << 2,
  // May wait for the user's project approval, which must not hold the
  // turn's task.
  kAwaitsApproval = 1 << 3,
};

struct Entry {
  std::string_view name;
  ToolHandler run = nullptr;
  ToolCapability capability = ToolCapability::Read;
  ToolClass tool_class;
  std::string_view required;  // top-level "required", in this order
  std::span<const Arg> args;
  std::string_view description;
  std::uint8_t traits = 0;
  // Set for the delegation tools alone, whose `run` is the shared handler
  // that builds their context.
  orchestration::DelegationBody* delegation = nullptr;

  constexpr bool has(Trait trait) const { return (traits & trait) != 0; }
};

// A row without traits.
inline constexpr std::uint8_t kNoTraits = 0;

// ------------------------------------------------------------ the table's own rules

// Calls `f` with each item of a space-separated list.
template <class F>
inline constexpr void each_item(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto space = list.find(' ');
    f(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
}

inline constexpr std::string_view parent_of(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

inline constexpr std::string_view leaf_of(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// Whether a member whose parent path is `parent` belongs to the object of
// row `arg`: the object itself, or the object elements of an array.
inline constexpr bool opens(const Arg& arg, std::string_view parent) {
  if (arg.type == ArgType::Object) return parent == arg.path;
  return arg.type == ArgType::Array && arg.keywords.items_ == ArgType::Object && parent.size() == arg.path.size() + 2 &&
         parent.starts_with(arg.path) && parent.ends_with("[]");
}

inline constexpr std::size_t kMaxNesting = 4;

// Checked while compiling: every tool has a body, tool names and argument paths are unique, each
// nested row follows the row whose object it belongs to, nesting stays
// within the builder's fixed stack, and every "required" list names members
// of its own object.
consteval bool well_formed(std::span<const Entry> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Entry& entry = rows[i];
    if (entry.run == nullptr) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (rows[j].name == entry.name) return false;
    }
    // Whether `name` is a member of the object that `owner` opens, or of the
    // top level.
    auto has_member = [&](std::optional<Arg> owner, std::string_view name) {
      for (const Arg& arg : entry.args) {
        auto parent = parent_of(arg.path);
        bool inside = owner ? opens(*owner, parent) : parent.empty();
        if (inside && leaf_of(arg.path) == name) return true;
      }
      return false;
    };
    bool ok = true;
    each_item(entry.required, [&](std::string_view name) { ok = ok && has_member(std::nullopt, name); });
    std::array<const Arg*, kMaxNesting> open{};
    std::size_t depth = 0;
    for (const Arg& arg : entry.args) {
      for (const Arg* earlier = entry.args.data(); earlier != &arg; ++earlier) {
        if (earlier->path == arg.path) return false;
      }
      auto parent = parent_of(arg.path);
      while (depth > 0 && !opens(*open[depth - 1], parent)) --depth;
      if (!parent.empty() && depth == 0) return false;
      bool has_object = arg.type == ArgType::Object || arg.keywords.items_ == ArgType::Object;
      if (!has_object && (!arg.keywords.required_.empty() || arg.keywords.closed_)) return false;
      if (!has_object) continue;
      if (depth == kMaxNesting) return false;
      open[depth++] = &arg;
      each_item(arg.keywords.required_, [&](std::string_view name) { ok = ok && has_member(arg, name); });
    }
    if (!ok) return false;
  }
  return true;
}

// Every row, in catalogue order.
std::span<const Entry> entries() noexcept;

// The row named `name` exactly (case-sensitive), or null.
const Entry* find(std::string_view name) noexcept;

// Whether the catalogue's tool `name` has `trait`; false for a name outside
// the catalogue.
inline bool has_trait(std::string_view name, Trait trait) noexcept {
  const Entry* entry = find(name);
  return entry != nullptr && entry->has(trait);
}

// The class of a row found by `find`; null (a name outside the catalogue)
// classes as classify_tool does such a name.
ToolClass class_of(const Entry* entry) noexcept;

}  // namespace vorlith_agent::tools::catalogue

namespace vorlith_agent::tools {

// execute_tool for a caller that has already found the call's row (null for
// a name outside the catalogue): the row is handed down to the body, and the
// name is not looked up again on the way.
ToolResult execute_row(const catalogue::Entry* row, const vorlith_providers::ToolCall& call,
                       const ToolContext& context);

}  // namespace vorlith_agent::tools
