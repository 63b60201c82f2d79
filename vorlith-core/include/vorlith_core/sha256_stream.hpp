#pragma once
// A SHA-256 fed in pieces, for bytes read in chunks that are never gathered
// into one buffer (a 4 MiB patch held by SQLite, read through a blob handle).
#include <memory>
#include <string>
#include <string_view>

namespace vorlith_core {

class Sha256Stream {
 public:
  // Throws std::runtime_error when the crypto library cannot compute it.
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hex digits; the
  // stream takes nothing more afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vorlith_core
