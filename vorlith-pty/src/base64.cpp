#include "base64.hpp"

#include <openssl/evp.h>

namespace vorlith_pty {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Callers pass at most one PTY read (4096 bytes) or one OSC sequence, far
  // below the int range of the encoder.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace vorlith_pty
