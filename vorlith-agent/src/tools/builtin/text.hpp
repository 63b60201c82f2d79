#pragma once
// Line splitting and character counting the file, shell and git tools share.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/lines.hpp"

namespace vorlith_agent::tools::builtin::text {

using vorlith_core::split_lines;

// Counts the characters that decode_lossy would make of a byte stream fed in
// pieces, holding back a character cut at the end of a piece.
class LossyCharCounter {
 public:
  void feed(std::string_view bytes);
  std::size_t finish();

 private:
  void count(std::string_view bytes);
  std::string held_;
  std::size_t count_ = 0;
};

// The system's error text of the last failed call ("... (os error N)").
std::string os_error(int error);

}  // namespace vorlith_agent::tools::builtin::text
