#pragma once
// The questions and approvals a native execution asks of the user, read
// from the app-server's request (method, params and, for a file approval,
// the announcement of the file change it approves), and the user's answers
// checked against them. Pure functions: no lock, no I/O. Nothing parsed here
// is stored; every reader parses the stored request again, so the choices a
// user is shown are the ones the answer is checked against, and every
// response sent back is one derived here (a questions answer's texts aside).
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"

namespace vorlith_machine::machine_interaction {

// Bounds, in bytes of UTF-8 or of compact JSON text, and counts.
inline constexpr std::size_t kMaxParamsBytes = 65'536;
inline constexpr std::size_t kMaxContextBytes = 262'144;
inline constexpr std::size_t kMaxIdentityBytes = 256;
inline constexpr std::size_t kMaxReasonBytes = 8'192;
inline constexpr std::size_t kMaxCwdBytes = 4'096;
inline constexpr std::size_t kMaxCommandBytes = 32'768;
inline constexpr std::size_t kMaxPathBytes = 4'096;
inline constexpr std::size_t kMaxChangeKindBytes = 16;
inline constexpr std::size_t kMaxQuestions = 16;
inline constexpr std::size_t kMaxQuestionIdBytes = 256;
inline constexpr std::size_t kMaxQuestionHeaderBytes = 256;
inline constexpr std::size_t kMaxQuestionTextBytes = 8'192;
inline constexpr std::size_t kMaxOptions = 32;
inline constexpr std::size_t kMaxOptionLabelBytes = 2'048;
inline constexpr std::size_t kMaxOptionDescriptionBytes = 4'096;
inline constexpr std::size_t kMaxDecisions = 16;
inline constexpr std::size_t kMaxFileChanges = 128;
inline constexpr std::size_t kMaxAnswerTexts = 32;
inline constexpr std::size_t kMaxAnswerTextBytes = 8'192;
inline constexpr std::size_t kMaxAnswerResponseBytes = 65'536;

// A failure is one plain message; the store wraps it as its own refusal.
template <class T>
using InteractionResult = std::expected<T, std::string>;

struct InteractionOption {
  std::string label;
  std::string description;

  bool operator==(const InteractionOption&) const = default;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<InteractionOption>(
        "InteractionOption", record::UnknownKeys::Skip, record::field("label", &InteractionOption::label),
        record::field("description", &InteractionOption::description));
    return d;
  }
};

// Written as an object, or as an array of its fields in declared order
// holding at least the first three.
struct InteractionQuestion {
  std::string id;
  std::string header;
  std::string question;
  bool is_secret = false;
  // Free text is allowed beside the options.
  bool is_other = false;
  // Null reads as absent.
  std::optional<std::vector<InteractionOption>> options;

  bool operator==(const InteractionQuestion&) const = default;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<InteractionQuestion>(
        "InteractionQuestion", record::UnknownKeys::Skip, record::field("id", &InteractionQuestion::id),
        record::field("header", &InteractionQuestion::header),
        record::field("question", &InteractionQuestion::question),
        record::defaulted("isSecret", &InteractionQuestion::is_secret),
        record::defaulted("isOther", &InteractionQuestion::is_other),
        record::omit_if_absent(record::defaulted("options", &InteractionQuestion::options)));
    return d;
  }
};

// A user's answer as the native execution service's answer command carries
// it, tagged by "kind".
struct InteractionAnswer {
  struct Questions {
    // Question id to the answer texts, in the order given.
    std::map<std::string, std::vector<std::string>> answers;
    bool operator==(const Questions&) const = default;
    static const auto& record_description() {
      namespace record = vorlith_core::record;
      static const auto d = record::describe_variant<Questions>("InteractionAnswer::Questions", record::UnknownKeys::Skip,
                                                                record::field("answers", &Questions::answers));
      return d;
    }
  };
  struct Choice {
    std::string id;
    bool operator==(const Choice&) const = default;
    static const auto& record_description() {
      namespace record = vorlith_core::record;
      static const auto d = record::describe_variant<Choice>("InteractionAnswer::Choice", record::UnknownKeys::Skip,
                                                             record::field("id", &Choice::id));
      return d;
    }
  };

  std::variant<Questions, Choice> value;

  bool operator==(const InteractionAnswer&) const = default;
  static const auto& tagged_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe_tagged<InteractionAnswer>(
        "InteractionAnswer", "kind", &InteractionAnswer::value, record::struct_variant<Questions>("questions"),
        record::struct_variant<Choice>("choice"));
    return d;
  }
};

enum class InteractionKind { Questions, FileChange, Command, Permissions };
// "questions", "file_change", "command", "permissions".
std::string_view interaction_kind_name(InteractionKind kind);

enum class ChoiceAction {
  AllowOnce,
  AllowRequested,
  AllowSession,
  Decline,
  Cancel,
  AllowCommandRule,
  AllowNetworkRule,
  DenyNetworkRule,
  AllowTurn,
};
// The label a user is shown: "allow_once", "allow_requested", ...
std::string_view choice_action_name(ChoiceAction action);
// Whether taking the choice grants something (its label begins "allow_").
bool choice_allows(ChoiceAction action);

struct InteractionChoice {
  // Approvals: the decision's position in the request's list ("0", "1",
  // ...); permission requests: "turn", "session" or "decline".
  std::string id;
  ChoiceAction action = ChoiceAction::Decline;
  // The proposed rule a rule choice accepts; absent for every other choice.
  std::optional<nlohmann::json> scope;

  bool operator==(const InteractionChoice&) const = default;
};

enum class FileChangeKind { Add, Delete, Update };
// "add", "delete", "update".
std::string_view file_change_kind_name(FileChangeKind kind);

struct InteractionFileChange {
  std::string path;
  FileChangeKind kind = FileChangeKind::Update;
  // Only with kind Update.
  std::optional<std::string> move_path;
  std::string diff;

  bool operator==(const InteractionFileChange&) const = default;
};

struct InteractionRequest {
  std::string thread_id;
  std::string turn_id;
  InteractionKind kind = InteractionKind::Questions;
  // Empty for questions.
  std::vector<InteractionChoice> choices;
  // Empty unless the kind is questions.
  std::vector<InteractionQuestion> questions;
  std::optional<std::string> reason;
  // The two approval kinds only.
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  // Present only for a file approval read together with its context.
  std::optional<std::vector<InteractionFileChange>> file_changes;
  // The extra grant asked for: a command's additionalPermissions, a file
  // approval's {"write": grantRoot}, or the requested permission profile.
  std::optional<nlohmann::json> scope;
  // One per choice, index for index: what the native side is sent back
  // when that choice is taken.
  std::vector<nlohmann::json> responses;

  bool operator==(const InteractionRequest&) const = default;
};

struct ValidatedAnswer {
  nlohmann::json response;
  // An answer to questions any of which is secret.
  bool contains_secret = false;

  bool operator==(const ValidatedAnswer&) const = default;
};

// Reads a server request: `context` is the file-change announcement a file
// approval was recorded with, or null when there is none. Params and context
// are expected as the host's strict reader yields them: its nesting bound
// keeps the JSON library's recursive comparisons and copies shallow (the
// size measuring here walks without recursion).
InteractionResult<InteractionRequest> parse_interaction_request(std::string_view method, const nlohmann::json& params,
                                                                const nlohmann::json* context = nullptr);

// The lengths of a request's params and context as compact JSON text, as
// compact_json_len_within measures them.
struct RequestSizes {
  std::size_t params = 0;
  std::optional<std::size_t> context;
};
// The same reading of a request whose texts the caller has just written (a
// stored row, written again for its fingerprint): the size bounds are held
// to `sizes` instead of walking the values once more, and the params are
// given up, so the command's text moves out of them instead of being copied.
InteractionResult<InteractionRequest> parse_interaction_request(std::string_view method, nlohmann::json&& params,
                                                                const nlohmann::json* context,
                                                                const RequestSizes& sizes);

// Checks a user's answer against the request it answers.
InteractionResult<ValidatedAnswer> validate_interaction_answer(const InteractionRequest& request,
                                                               const InteractionAnswer& answer);

// The string under `key` of 1 to `max_bytes` bytes; absent, null, another
// type, empty or longer fails with "Invalid interaction field: {key}". A
// value that is not an object has every key absent.
InteractionResult<std::string> required_text_field(const nlohmann::json& value, std::string_view key,
                                                   std::size_t max_bytes);
// The same, with absent or null reading as no text.
InteractionResult<std::optional<std::string>> optional_text_field(const nlohmann::json& value, std::string_view key,
                                                                  std::size_t max_bytes);

// True when every key of the profile is "fileSystem" or "network".
bool check_permission_profile(const nlohmann::json& profile);
// True when the options of one question keep their bounds: 1 to 32, each
// label 1 to 2,048 bytes and unique within the question, each description
// at most 4,096 bytes.
bool check_question_options(const std::vector<InteractionOption>& options);
// The scope a file approval with a grant root asks for: {"write": root}.
nlohmann::json grant_root_scope(std::string_view root);

// The length of `value`'s compact JSON text (keys in ascending byte order,
// only the quote, the backslash and U+0000 to U+001F escaped), or none as
// soon as it passes `limit`: a value is measured without being written.
std::optional<std::size_t> compact_json_len_within(const nlohmann::json& value, std::size_t limit);

}  // namespace vorlith_machine::machine_interaction
