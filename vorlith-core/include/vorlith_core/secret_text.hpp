#pragma once
// Keeping known secrets (the API keys a command carries, the keys the host
// found in its environment) out of texts that leave the process: errors that
// are logged, stored or answered. A provider's error body may quote the key
// it was sent whole, cut short, or inside JSON string escapes, so any run of
// kMinQuotedRun or more of a secret's bytes counts as a quote of it.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_core::secret_text {

inline constexpr std::size_t kMinQuotedRun = 8;
inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every quote of a secret replaced by "[redacted]". For a secret
// of at least kMinQuotedRun bytes a quote is any run of that many bytes or
// more found in the secret; a shorter secret is quoted only whole. Quotes
// are found in the text as it is and through up to three levels of JSON
// string escapes (\", \\, \/, \b, \f, \n, \r, \t, \uXXXX with surrogate
// pairs), replacing the escaped form whole. A replaced span never splits a
// UTF-8 character, so valid text stays valid. Empty secrets are ignored.
std::string redact(std::string_view text, std::span<const std::string> secrets);
void redact_in_place(std::string& text, std::span<const std::string> secrets);

// Secrets held process-wide: every log line is cleaned of them. A hold lasts
// as long as its value (a command's keys for the command, a provider
// call's key for the call); the same secret may be held more than once.
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::vector<std::string> secrets);
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

 private:
  void release();
  std::vector<std::string> secrets_;
};

// Holds `secret` until the process ends.
void hold_for_process(std::string secret);

// `text` cleaned of every secret held now (unchanged when none is held).
std::string redact_held(std::string_view text);

}  // namespace vorlith_core::secret_text
