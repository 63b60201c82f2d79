#pragma once
// A JSON writer that emits members in the order they are given: typed
// records keep their declared order, compact on the wire or two-space
// indented (without a final newline) for profile documents.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorlith_core::json {

class Writer {
 public:
  // indent < 0: compact; otherwise that many spaces per level.
  explicit Writer(std::string& out, int indent = -1) : out_(out), indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);
  // A generic value: objects in ascending key order.
  void value(const nlohmann::json& v);
  // Text that is already one valid JSON value, inserted as it is.
  void raw(std::string_view text);

  bool pretty() const { return indent_ >= 0; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  int indent_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace vorlith_core::json
