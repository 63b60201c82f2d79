/*
 * Turns a JSON request from the native side (questions, or approval of a file change, command or
 * permissions) into an InteractionRequest, and later checks an answer against it and yields the
 * JSON to send back. Both parse overloads end in parse_request, which checks size and common
 * fields, hands over to one reader by method, then matches the optional context. For approvals,
 * the readers build each response at parse time, in a vector parallel to the choices, so an answer
 * needs only a choice id. For questions, the response is built from the answer itself. Failures
 * come back as strings, and the first one ends the work.
 */
#include "vorlith_machine/machine_interaction.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_machine::machine_interaction {

namespace {

using nlohmann::json;
namespace record = vorlith_core::record;

// The method text must match one of these four exactly. parse_request tests it only after the size
// and common fields have passed, so an unknown method with a bad threadId reports the field, not
// the method.
constexpr std::string_view kQuestionsMethod = "item/tool/requestUserInput";
constexpr std::string_view kFileChangeMethod = "item/fileChange/requestApproval";
constexpr std::string_view kPermissionsMethod = "item/permissions/requestApproval";
constexpr std::string_view kCommandMethod = "item/commandExecution/requestApproval";

// These fixed texts carry nothing from the request. The field errors built with fmt add the key
// name, but not the value.
constexpr std::string_view kRequestMalformed = "Interaction request is too large or malformed";
constexpr std::string_view kMethodUnsupported = "Native interaction method is not supported yet";
constexpr std::string_view kQuestionsInvalid = "Invalid interaction questions";
constexpr std::string_view kQuestionCount = "Invalid question count";
constexpr std::string_view kQuestionIdentity = "Invalid question identity or text";
constexpr std::string_view kQuestionOptions = "Invalid question options";
constexpr std::string_view kDecisionsInvalid = "Invalid interaction decisions";
constexpr std::string_view kDecisionUnsupported = "Unsupported interaction decision";
constexpr std::string_view kCommandRuleMismatch = "Policy choice does not match the proposed command rule";
constexpr std::string_view kNetworkRuleMismatch = "Policy choice does not match the proposed network rule";
constexpr std::string_view kNetworkActionInvalid = "Invalid network rule action";
constexpr std::string_view kProfileInvalid = "Invalid requested permission profile";
constexpr std::string_view kProfileScope = "Unsupported requested permission scope";
constexpr std::string_view kContextMismatch = "File approval context does not match the original execution";
constexpr std::string_view kChangesInvalid = "Invalid file approval changes";
constexpr std::string_view kChangeKindUnknown = "Unknown file change kind";
constexpr std::string_view kDiffMissing = "File change diff is missing";
constexpr std::string_view kMoveUnexpected = "Unexpected file move";
constexpr std::string_view kAnswerMismatch = "Answer must match the original questions";
constexpr std::string_view kAnswerMissing = "Question answer is missing";
constexpr std::string_view kAnswerTooLarge = "Answer is too large";
constexpr std::string_view kAnswerNotChoice = "Answer is not one of the requested choices";
constexpr std::string_view kChoiceUnknown = "Choice is not part of the original request";
constexpr std::string_view kPatchUnavailable = "File changes are unavailable; approval requires the exact proposed patch";

// Returning the error alone lets one helper serve functions with different result types, since
// std::unexpected converts to each of them.
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// member returns a reference even on a miss, so the null it refers to has to outlive the call; a
// function-local static does.
const json& null_value() {
  static const json value;
  return value;
}

// The member `key` of an object; null when absent or when `value` is not
// an object, so that comparisons treat a missing key as null.
const json& member(const json& value, std::string_view key) {
  // The result points into `value` and holds only as long as that object lives and keeps this
  // member.
  if (!value.is_object()) return null_value();
  auto it = value.find(key);
  return it == value.end() ? null_value() : *it;
}

// The type test comes first because get_ref throws when the value is not a string; a missing or
// numeric member simply compares as false.
bool is_text(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

json decision_response(json decision) {
  json response = json::object();
  response.emplace("decision", std::move(decision));
  return response;
}

// One amendment decision as the native side expects it back:
// {"decision": {<outer>: {<inner>: amendment}}}.
json amendment_response(std::string_view outer, std::string_view inner, const json& amendment) {
  json wrapped = json::object();
  wrapped.emplace(inner, amendment);
  json decision = json::object();
  decision.emplace(outer, std::move(wrapped));
  return decision_response(std::move(decision));
}

// ------------------------------------------------------------ questions

InteractionResult<void> read_questions(const json& params, InteractionRequest& out) {
  auto questions = record::from_value<std::vector<InteractionQuestion>>(member(params, "questions"));
  if (!questions) return fail(kQuestionsInvalid);
  if (questions->empty() || questions->size() > kMaxQuestions) return fail(kQuestionCount);
  // The set holds views into the ids of `questions`, so that vector must stay unchanged while the
  // loop runs; it is moved out only afterwards.
  std::unordered_set<std::string_view> ids;
  ids.reserve(questions->size());
  for (const InteractionQuestion& q : *questions) {
    // The insert is part of the test: `.second` is false for an id already seen. Ids must be
    // unique because validate_questions looks up each answer by id. An empty header passes, an
    // empty question text does not, and the limits count bytes rather than characters.
    if (q.id.empty() || q.id.size() > kMaxQuestionIdBytes || !ids.insert(q.id).second ||
        q.header.size() > kMaxQuestionHeaderBytes || q.question.empty() || q.question.size() > kMaxQuestionTextBytes)
      return fail(kQuestionIdentity);
    // Absent options mean a question without a fixed list; a list that is present must pass in
    // full.
    if (q.options && !check_question_options(*q.options)) return fail(kQuestionOptions);
  }
  out.questions = std::move(*questions);
  return {};
}

// ------------------------------------------------------------ approvals

struct Decision {
  // What is offered and what is sent back if it is picked. read_approval splits the pair into two
  // vectors with the same index.
  InteractionChoice choice;
  json response;
};

InteractionResult<Decision> read_amendment(const json& params, const json& entry) {
  // Each pointer goes two levels down. With a pointer, contains gives false when a step is
  // missing, so the `at` that follows it cannot throw.
  static const json::json_pointer kExecPolicy("/acceptWithExecpolicyAmendment/execpolicy_amendment");
  static const json::json_pointer kNetworkPolicy("/applyNetworkPolicyAmendment/network_policy_amendment");
  Decision out;
  if (entry.contains(kExecPolicy)) {
    const json& amendment = entry.at(kExecPolicy);
    // The shape first: equality with the proposal is then a flat walk.
    bool well_formed = amendment.is_array() && !amendment.empty();
    // The && order matters: get_ref is reached only for a string, and after the first bad part the
    // remaining ones are no longer inspected.
    if (well_formed)
      for (const json& part : amendment)
        well_formed = well_formed && part.is_string() && !part.get_ref<const std::string&>().empty();
    // The choice may offer just what the request proposed, with the same parts in the same order:
    // ["git","status"] is refused when the proposal is ["git"]. A missing proposal reads as null,
    // which never equals the non-empty array established above.
    if (!well_formed || amendment != member(params, "proposedExecpolicyAmendment")) return fail(kCommandRuleMismatch);
    out.choice.action = ChoiceAction::AllowCommandRule;
    out.choice.scope = amendment;
    out.response = amendment_response("acceptWithExecpolicyAmendment", "execpolicy_amendment", amendment);
    return out;
  }
  if (entry.contains(kNetworkPolicy)) {
    const json& amendment = entry.at(kNetworkPolicy);
    // Unlike the command rule, network rules are proposed as a list, and equality with one whole
    // entry is enough. If the list is absent or not an array, `found` stays false.
    const json& proposed = member(params, "proposedNetworkPolicyAmendments");
    bool found = false;
    if (proposed.is_array())
      for (const json& candidate : proposed)
        if (candidate == amendment) {
          found = true;
          break;
        }
    if (!found) return fail(kNetworkRuleMismatch);
    // Only a matched amendment is read further. The action decides whether the choice counts as
    // allowing, since choice_allows tells AllowNetworkRule from DenyNetworkRule.
    const json& action = member(amendment, "action");
    if (is_text(action, "allow")) out.choice.action = ChoiceAction::AllowNetworkRule;
    else if (is_text(action, "deny")) out.choice.action = ChoiceAction::DenyNetworkRule;
    else return fail(kNetworkActionInvalid);
    // The host is checked for presence and length only; its text is not kept apart, because the
    // scope and the response both carry the whole amendment.
    if (auto host = required_text_field(amendment, "host", kMaxPathBytes); !host) return std::unexpected(host.error());
    out.choice.scope = amendment;
    out.response = amendment_response("applyNetworkPolicyAmendment", "network_policy_amendment", amendment);
    return out;
  }
  return fail(kDecisionUnsupported);
}

// Reads request.kind and request.scope, so both must be set before the first call. A string entry
// maps to a plain action, an object entry to an amendment.
InteractionResult<Decision> read_decision(const json& params, const json& entry, const InteractionRequest& request) {
  Decision out;
  if (entry.is_string()) {
    const auto& name = entry.get_ref<const std::string&>();
    if (name == "accept") {
      // Accepting a file change that also asks for a grant root allows more than the one change,
      // so it gets its own action. A command keeps AllowOnce here even when it has a scope.
      const bool requested = request.kind == InteractionKind::FileChange && request.scope.has_value();
      out.choice.action = requested ? ChoiceAction::AllowRequested : ChoiceAction::AllowOnce;
    } else if (name == "acceptForSession") {
      out.choice.action = ChoiceAction::AllowSession;
    } else if (name == "decline") {
      out.choice.action = ChoiceAction::Decline;
    } else if (name == "cancel") {
      out.choice.action = ChoiceAction::Cancel;
    } else {
      return fail(kDecisionUnsupported);
    }
    // The response repeats the entry as received, for example {"decision": "acceptForSession"}.
    out.response = decision_response(entry);
    return out;
  }
  // Exactly one member is required, so an entry holding both amendment forms is refused instead of
  // one of them being silently ignored.
  if (request.kind == InteractionKind::Command && entry.is_object() && entry.size() == 1)
    return read_amendment(params, entry);
  return fail(kDecisionUnsupported);
}

// The text under `key` once checked as required_text_field checks it,
// without a copy; null when absent or null.
InteractionResult<const std::string*> optional_text_ref(const json& value, std::string_view key,
                                                        std::size_t max_bytes) {
  const json& field = member(value, key);
  // Three outcomes: an error, a null pointer for absent, or a pointer to the text. An empty string
  // is an error, not absence.
  if (field.is_null()) return nullptr;
  if (!field.is_string()) return std::unexpected(fmt::format("Invalid interaction field: {}", key));
  const auto& text = field.get_ref<const std::string&>();
  if (text.empty() || text.size() > max_bytes) return std::unexpected(fmt::format("Invalid interaction field: {}", key));
  // Points into `value`, so it must be used before that member is changed or moved from.
  return &text;
}

// `owned`, when given, is `params` itself, given up by the caller: the
// command's text is moved out of it. Nothing read after this reads the
// command again.
InteractionResult<void> read_approval(const json& params, InteractionRequest& out, json* owned) {
  auto command = optional_text_ref(params, "command", kMaxCommandBytes);
  if (!command) return std::unexpected(std::move(command.error()));
  if (*command) {
    // A non-null *command proves that the member exists, so find cannot return end here. The move
    // leaves the key in place with a string whose content is no longer to be relied on, and
    // *command points at that same string.
    if (owned) out.command = std::move(owned->find("command")->get_ref<std::string&>());
    else out.command = **command;
  }
  // The scope has to be settled before the decisions are read, because read_decision looks at it
  // to choose between AllowOnce and AllowRequested. parse_request calls this function for commands
  // and file changes only, so the else branch is the file change.
  if (out.kind == InteractionKind::Command) {
    const json& extra = member(params, "additionalPermissions");
    if (!extra.is_null()) out.scope = extra;
  } else {
    auto root = optional_text_field(params, "grantRoot", kMaxPathBytes);
    if (!root) return std::unexpected(std::move(root.error()));
    if (*root) out.scope = grant_root_scope(**root);
  }

  static const json kDefaultDecisions = json::array({"accept", "acceptForSession", "decline", "cancel"});
  // A missing or null list means the four defaults, while an empty array is an error, so a parsed
  // approval has at least one choice.
  const json* decisions = &member(params, "availableDecisions");
  if (decisions->is_null()) decisions = &kDefaultDecisions;
  else if (!decisions->is_array() || decisions->empty() || decisions->size() > kMaxDecisions) return fail(kDecisionsInvalid);

  out.choices.reserve(decisions->size());
  out.responses.reserve(decisions->size());
  std::size_t position = 0;
  // One unreadable decision fails the whole request; entries are not skipped, so a caller never
  // sees a shortened list.
  for (const json& entry : *decisions) {
    auto decision = read_decision(params, entry, out);
    if (!decision) return std::unexpected(std::move(decision.error()));
    // The id is the position in the list, written as text. With the default decisions, "2" is the
    // decline entry and its response is {"decision": "decline"}. Two equal entries still get
    // different ids.
    decision->choice.id = std::to_string(position++);
    // Both vectors grow together in each round; validate_choice relies on choice i belonging to
    // response i.
    out.choices.push_back(std::move(decision->choice));
    out.responses.push_back(std::move(decision->response));
  }
  return {};
}

// ------------------------------------------------------------ permissions

InteractionResult<void> read_permissions(const json& params, InteractionRequest& out) {
  // A missing profile reads as null and fails the object test, while an object with keys other
  // than the known ones gets the separate scope message.
  const json& profile = member(params, "permissions");
  if (!profile.is_object()) return fail(kProfileInvalid);
  if (!check_permission_profile(profile)) return fail(kProfileScope);
  out.scope = profile;
  auto response = [&](const json& permissions, std::string_view scope) {
    json r = json::object();
    r.emplace("permissions", permissions);
    r.emplace("scope", scope);
    return r;
  };
  // These ids are fixed words rather than positions, and their order must stay that of the
  // responses below.
  out.choices = {
      InteractionChoice{"turn", ChoiceAction::AllowTurn, std::nullopt},
      InteractionChoice{"session", ChoiceAction::AllowSession, std::nullopt},
      InteractionChoice{"decline", ChoiceAction::Decline, std::nullopt},
  };
  // Declining has no decision text of its own in this method: it is expressed as a grant of an
  // empty permissions object.
  out.responses = {response(profile, "turn"), response(profile, "session"), response(json::object(), "turn")};
  return {};
}

// ------------------------------------------------------------ context

InteractionResult<FileChangeKind> change_kind(const json& kind) {
  // A kind that is not an object has no readable "type", so it fails here with the field error
  // rather than as an unknown kind.
  auto type = required_text_field(kind, "type", kMaxChangeKindBytes);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "add") return FileChangeKind::Add;
  if (*type == "delete") return FileChangeKind::Delete;
  if (*type == "update") return FileChangeKind::Update;
  return fail(kChangeKindUnknown);
}

// Ties the context to the request before any of its changes are used, then copies the changes into
// `out`. It relies on parse_request having checked the three ids in `params`.
InteractionResult<void> read_context(std::string_view method, const json& params, const json& context,
                                     std::optional<std::size_t> measured, InteractionRequest& out) {
  if (method != kFileChangeMethod) return fail(kContextMismatch);
  // A length supplied by the caller replaces the walk; without one the context is measured here.
  if (measured ? *measured > kMaxContextBytes : !compact_json_len_within(context, kMaxContextBytes))
    return fail(kContextMismatch);
  const json& item = member(context, "item");
  // A missing member reads as null, and two nulls would be equal. That cannot happen for these
  // ids, because parse_request has already required them to be non-empty strings in `params`, so
  // an id absent from the context is a mismatch.
  if (member(context, "threadId") != member(params, "threadId") ||
      member(context, "turnId") != member(params, "turnId") || member(item, "id") != member(params, "itemId") ||
      !is_text(member(item, "type"), "fileChange") || !is_text(member(item, "status"), "inProgress"))
    return fail(kContextMismatch);

  const json& changes = member(item, "changes");
  if (!changes.is_array() || changes.empty() || changes.size() > kMaxFileChanges) return fail(kChangesInvalid);
  std::vector<InteractionFileChange> read;
  read.reserve(changes.size());
  for (const json& change : changes) {
    InteractionFileChange entry;
    const json& kind = member(change, "kind");
    auto parsed_kind = change_kind(kind);
    if (!parsed_kind) return std::unexpected(std::move(parsed_kind.error()));
    entry.kind = *parsed_kind;
    const json& diff = member(change, "diff");
    // An empty diff is accepted, since only the type is tested. It has no limit of its own; the
    // size check on the whole context is what bounds it.
    if (!diff.is_string()) return fail(kDiffMissing);
    auto move_path = optional_text_field(kind, "move_path", kMaxPathBytes);
    if (!move_path) return std::unexpected(std::move(move_path.error()));
    // Only an update may carry a target path. A null move_path counts as absent, so it is fine on
    // an add or a delete.
    if (*move_path && entry.kind != FileChangeKind::Update) return fail(kMoveUnexpected);
    auto path = required_text_field(change, "path", kMaxPathBytes);
    if (!path) return std::unexpected(std::move(path.error()));
    entry.path = std::move(*path);
    entry.move_path = std::move(*move_path);
    entry.diff = diff.get_ref<const std::string&>();
    read.push_back(std::move(entry));
  }
  // Assigned only once every change has been read, so file_changes never holds part of a list.
  out.file_changes = std::move(read);
  return {};
}

// ------------------------------------------------------------ answers

InteractionResult<ValidatedAnswer> validate_questions(const InteractionRequest& request,
                                                      const InteractionAnswer::Questions& answer) {
  // Equal counts together with a lookup for each question rule out answers to questions never
  // asked: for questions a and b, answers a and c pass the count but fail when b is looked up.
  if (request.kind != InteractionKind::Questions || answer.answers.size() != request.questions.size())
    return fail(kAnswerMismatch);
  ValidatedAnswer out;
  json answers = json::object();
  for (const InteractionQuestion& q : request.questions) {
    auto it = answer.answers.find(q.id);
    if (it == answer.answers.end()) return fail(kAnswerMissing);
    const std::vector<std::string>& texts = it->second;
    // An empty list of texts is allowed and is sent as an empty "answers" array, also for a
    // question with options.
    if (texts.size() > kMaxAnswerTexts) return fail(kAnswerTooLarge);
    for (const std::string& text : texts)
      if (text.size() > kMaxAnswerTextBytes) return fail(kAnswerTooLarge);
    // Texts must equal an offered label exactly, unless is_other is set or the question has no
    // options; then any text within the limits passes. Several labels may be given at once.
    if (q.options && !q.is_other && !texts.empty()) {
      for (const std::string& text : texts) {
        bool offered = false;
        for (const InteractionOption& option : *q.options)
          if (option.label == text) {
            offered = true;
            break;
          }
        if (!offered) return fail(kAnswerNotChoice);
      }
    }
    // The result has the form {"answers": {"q1": {"answers": ["Yes"]}}}, with the question id as
    // the key.
    json entry = json::object();
    entry.emplace("answers", texts);
    answers.emplace(q.id, std::move(entry));
    // One secret question marks the whole answer, since all texts travel in a single response.
    out.contains_secret = out.contains_secret || q.is_secret;
  }
  out.response = json::object();
  out.response.emplace("answers", std::move(answers));
  // Limits per text do not bound the sum, and escaping adds bytes (a newline is written as two),
  // so the finished response is measured as well.
  if (!compact_json_len_within(out.response, kMaxAnswerResponseBytes)) return fail(kAnswerTooLarge);
  return out;
}

InteractionResult<ValidatedAnswer> validate_choice(const InteractionRequest& request,
                                                   const InteractionAnswer::Choice& answer) {
  // Stops at the shorter vector, so a choice without a response can never be picked. A question
  // request has no choices and ends at the unknown-choice error.
  for (std::size_t i = 0; i < request.choices.size() && i < request.responses.size(); ++i) {
    const InteractionChoice& choice = request.choices[i];
    if (choice.id != answer.id) continue;
    // file_changes is set only by read_context. Without it the patch was never seen, so any
    // allowing choice is refused, while decline and cancel still go through.
    if (request.kind == InteractionKind::FileChange && !request.file_changes && choice_allows(choice.action))
      return fail(kPatchUnavailable);
    return ValidatedAnswer{request.responses[i], false};
  }
  return fail(kChoiceUnknown);
}

// ------------------------------------------------------------ measuring

std::size_t decimal_digits(std::uint64_t v) {
  // Starts at one so that 0 counts as one digit; 1234 is divided three times and gives 4.
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The bytes a string takes written: its escaped form when it is valid
// UTF-8, otherwise the writer's form with each bad sequence replaced.
std::size_t text_len(const std::string& s) {
  // Valid text is only counted; the costlier writing out is kept for text that the writer has to
  // repair.
  if (vorlith_core::utf8::is_valid(s)) return vorlith_core::json::string_size(s);
  return vorlith_core::json::dump_compact(json(s)).size();
}

std::size_t scalar_len(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return 4;
    case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case json::value_t::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
    case json::value_t::number_integer: {
      const std::int64_t v = value.get<std::int64_t>();
      // The magnitude of the most negative value does not fit a signed type.
      const std::uint64_t magnitude = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
      return decimal_digits(magnitude) + (v < 0 ? 1 : 0);
    }
    // The length of a double depends on how it is written, so it is formatted by the JSON module's
    // own routine and the text is measured.
    case json::value_t::number_float: {
      std::string text;
      vorlith_core::json::append_double(text, value.get<double>());
      return text.size();
    }
    case json::value_t::string: return text_len(value.get_ref<const std::string&>());
    default: return vorlith_core::json::dump_compact(value).size();
  }
}

}  // namespace

// With no default in the switch, a compiler can warn when a new kind is left out; the final return
// covers values outside the enumeration.
std::string_view interaction_kind_name(InteractionKind kind) {
  switch (kind) {
    case InteractionKind::Questions: return "questions";
    case InteractionKind::FileChange: return "file_change";
    case InteractionKind::Command: return "command";
    case InteractionKind::Permissions: return "permissions";
  }
  return "questions";
}

std::string_view choice_action_name(ChoiceAction action) {
  switch (action) {
    case ChoiceAction::AllowOnce: return "allow_once";
    case ChoiceAction::AllowRequested: return "allow_requested";
    case ChoiceAction::AllowSession: return "allow_session";
    case ChoiceAction::Decline: return "decline";
    case ChoiceAction::Cancel: return "cancel";
    case ChoiceAction::AllowCommandRule: return "allow_command_rule";
    case ChoiceAction::AllowNetworkRule: return "allow_network_rule";
    case ChoiceAction::DenyNetworkRule: return "deny_network_rule";
    case ChoiceAction::AllowTurn: return "allow_turn";
  }
  // The fallback is a name without the allow prefix, so choice_allows treats an unlisted value as
  // not allowing.
  return "decline";
}

// The prefix of the name carries meaning: renaming an action in choice_action_name can change
// which choices validate_choice refuses for want of a patch. "deny_network_rule", "decline" and
// "cancel" give false.
bool choice_allows(ChoiceAction action) { return choice_action_name(action).starts_with("allow_"); }

std::string_view file_change_kind_name(FileChangeKind kind) {
  switch (kind) {
    case FileChangeKind::Add: return "add";
    case FileChangeKind::Delete: return "delete";
    case FileChangeKind::Update: return "update";
  }
  return "update";
}

// Absent, null, wrong type, empty and too long all give the same error. The limit is in bytes, and
// the caller gets its own copy of the text.
InteractionResult<std::string> required_text_field(const json& value, std::string_view key, std::size_t max_bytes) {
  const json& field = member(value, key);
  if (!field.is_string()) return std::unexpected(fmt::format("Invalid interaction field: {}", key));
  const auto& text = field.get_ref<const std::string&>();
  if (text.empty() || text.size() > max_bytes) return std::unexpected(fmt::format("Invalid interaction field: {}", key));
  return text;
}

InteractionResult<std::optional<std::string>> optional_text_field(const json& value, std::string_view key,
                                                                  std::size_t max_bytes) {
  // Only a missing or null member counts as absent; an empty string goes on to required_text_field
  // and is an error.
  if (member(value, key).is_null()) return std::optional<std::string>();
  auto text = required_text_field(value, key, max_bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Looks at the top-level keys only, and a single unknown key refuses the whole profile. An empty
// object passes.
bool check_permission_profile(const json& profile) {
  if (!profile.is_object()) return false;
  for (auto it = profile.begin(); it != profile.end(); ++it)
    if (it.key() != "fileSystem" && it.key() != "network") return false;
  return true;
}

// Labels must be unique because an answer names its option by label. An empty list is refused, as
// a question without choices is expressed by having no options at all. Descriptions may be empty.
bool check_question_options(const std::vector<InteractionOption>& options) {
  if (options.empty() || options.size() > kMaxOptions) return false;
  std::unordered_set<std::string_view> labels;
  labels.reserve(options.size());
  for (const InteractionOption& option : options) {
    if (option.label.empty() || option.label.size() > kMaxOptionLabelBytes ||
        option.description.size() > kMaxOptionDescriptionBytes || !labels.insert(option.label).second)
      return false;
  }
  return true;
}

// Gives the granted root the shape of a scope: "/work" becomes {"write": "/work"}.
json grant_root_scope(std::string_view root) {
  json scope = json::object();
  scope.emplace("write", root);
  return scope;
}

// Gives the compact length, or nothing once it exceeds `limit`; a length equal to the limit
// passes. For {"a":[1,2]} it adds 2 for the braces, 4 for the key and colon, 3 for the brackets
// and comma, and 2 for the digits, which makes 11.
std::optional<std::size_t> compact_json_len_within(const json& value, std::size_t limit) {
  // Iterative, so that a deeply nested value is measured without a deep
  // call stack; the walk stops as soon as the limit is passed.
  struct Frame {
    // Points into the measured value, which must not change during the walk.
    const json* container;
    json::const_iterator next;
  };
  std::vector<Frame> stack;
  std::size_t total = 0;
  const json* current = &value;
  for (;;) {
    // A set `current` is a value still to be counted; null means carrying on with the container on
    // top of the stack.
    if (current) {
      if (current->is_object() || current->is_array()) {
        total += 2;  // the brackets
        // An empty container is complete with its two brackets. Without this test, size() - 1
        // would wrap around to a huge number.
        if (!current->empty()) {
          total += current->size() - 1;  // the commas
          stack.push_back(Frame{current, current->cbegin()});
        }
      } else {
        total += scalar_len(*current);
      }
      current = nullptr;
      if (total > limit) return std::nullopt;
    }
    if (stack.empty()) return total;
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) total += text_len(top.next.key()) + 1;  // the key and its colon
    current = &*top.next;
    // Advanced before the child is visited, so the walk resumes at the next member once the
    // child's frame is popped. `top` must not be used after this, as pushing the child may move
    // the stack's storage.
    ++top.next;
  }
}

namespace {

// `sizes`, when given, are the compact lengths of params and context;
// `owned`, when given, is `params` itself, given up by the caller.
InteractionResult<InteractionRequest> parse_request(std::string_view method, const json& params, const json* context,
                                                    const RequestSizes* sizes, json* owned) {
  if (!params.is_object()) return fail(kRequestMalformed);
  // Checked before any field is copied, so an oversized request costs little. Supplied sizes spare
  // the walk.
  if (sizes ? sizes->params > kMaxParamsBytes : !compact_json_len_within(params, kMaxParamsBytes))
    return fail(kRequestMalformed);

  InteractionRequest out;
  auto thread_id = required_text_field(params, "threadId", kMaxIdentityBytes);
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto turn_id = required_text_field(params, "turnId", kMaxIdentityBytes);
  if (!turn_id) return std::unexpected(std::move(turn_id.error()));
  // The item id is required but not stored in `out`; read_context compares it straight from
  // `params`.
  if (auto item_id = required_text_field(params, "itemId", kMaxIdentityBytes); !item_id)
    return std::unexpected(std::move(item_id.error()));
  auto reason = optional_text_field(params, "reason", kMaxReasonBytes);
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto cwd = optional_text_field(params, "cwd", kMaxCwdBytes);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  out.thread_id = std::move(*thread_id);
  out.turn_id = std::move(*turn_id);
  out.reason = std::move(*reason);
  out.cwd = std::move(*cwd);

  // A default result means success, so each branch below has to assign its reader's outcome or
  // leave the function.
  InteractionResult<void> read;
  if (method == kQuestionsMethod) {
    out.kind = InteractionKind::Questions;
    read = read_questions(params, out);
  } else if (method == kFileChangeMethod) {
    out.kind = InteractionKind::FileChange;
    read = read_approval(params, out, owned);
  } else if (method == kPermissionsMethod) {
    out.kind = InteractionKind::Permissions;
    read = read_permissions(params, out);
  } else if (method == kCommandMethod) {
    // The kind is set before the reader runs, because read_approval and read_decision branch on
    // it.
    out.kind = InteractionKind::Command;
    read = read_approval(params, out, owned);
  } else {
    return fail(kMethodUnsupported);
  }
  if (!read) return std::unexpected(std::move(read.error()));

  // Runs after the reader and adds the file changes. A context given with any method other than
  // the file change one makes the request fail.
  if (context) {
    // The context length may be unset even when sizes are given; read_context then measures it
    // itself.
    const std::optional<std::size_t> measured = sizes ? sizes->context : std::nullopt;
    if (auto checked = read_context(method, params, *context, measured, out); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return out;
}

}  // namespace

InteractionResult<InteractionRequest> parse_interaction_request(std::string_view method, const json& params,
                                                                const json* context) {
  // Leaves `params` untouched: the lengths are measured here and the command text is copied.
  return parse_request(method, params, context, nullptr, nullptr);
}

InteractionResult<InteractionRequest> parse_interaction_request(std::string_view method, json&& params,
                                                                const json* context, const RequestSizes& sizes) {
  // `params` is passed twice, once for reading and once as the object to move from. The command
  // text may be gone from it afterwards, even if a later step fails. The given sizes are used in
  // place of measuring, so they must describe these same values.
  return parse_request(method, params, context, &sizes, &params);
}

InteractionResult<ValidatedAnswer> validate_interaction_answer(const InteractionRequest& request,
                                                               const InteractionAnswer& answer) {
  // A kind of answer that does not fit the request is refused further down: question answers by
  // the kind test, a choice because no id matches.
  if (const auto* questions = std::get_if<InteractionAnswer::Questions>(&answer.value))
    return validate_questions(request, *questions);
  return validate_choice(request, std::get<InteractionAnswer::Choice>(answer.value));
}

}  // namespace vorlith_machine::machine_interaction
