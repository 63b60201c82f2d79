/*
 * Serves two interaction commands, listing open requests and answering one, with JSON going in and
 * coming out. The entry point bounds the encoded arguments, decodes them into the record that fits
 * the command, calls the machine_interactions layer on the given database and turns failures into
 * plain text. A listing is then rendered as one object per request with its prompt nested inside.
 * No state is kept between calls.
 */
#include "vorlith_machine/process_runtime/interactions.hpp"

#include "vorlith_core/json.hpp"

namespace vorlith_machine::process_runtime {

namespace mi = machine_interaction;

namespace {

nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Every key is written even when its source is absent, with null as the value, so a reader can
// rely on the same shape for each kind of interaction.
nlohmann::json prompt_of(const machine_interactions::InteractionListing& item) {
  nlohmann::json choices = nlohmann::json::array();
  for (const auto& c : item.choices)
    choices.push_back({{"id", c.id},
                       {"action", std::string(mi::choice_action_name(c.action))},
                       {"scope", c.scope ? *c.scope : nlohmann::json(nullptr)}});
  nlohmann::json questions = nlohmann::json::array();
  for (const auto& q : item.questions) {
    // Null and an empty array mean different things: null is a question that has no option list,
    // [] is one whose list is empty.
    nlohmann::json options = nullptr;
    if (q.options) {
      options = nlohmann::json::array();
      // nlohmann::json takes such braces for an object because each inner pair starts with a
      // string; an element of another form would turn the whole into an array.
      for (const auto& o : *q.options) options.push_back({{"label", o.label}, {"description", o.description}});
    }
    questions.push_back({{"id", q.id},
                         {"header", q.header},
                         {"question", q.question},
                         {"isSecret", q.is_secret},
                         {"isOther", q.is_other},
                         {"options", std::move(options)}});
  }
  // As with the options, null stands for no list of changes and [] for a list without entries.
  nlohmann::json file_changes = nullptr;
  if (item.file_changes) {
    file_changes = nlohmann::json::array();
    for (const auto& f : *item.file_changes)
      file_changes.push_back({{"path", f.path},
                              {"kind", std::string(mi::file_change_kind_name(f.kind))},
                              {"diff", f.diff},
                              {"move_path", or_null(f.move_path)}});
  }
  return {{"kind", std::string(mi::interaction_kind_name(item.kind))},
          {"reason", or_null(item.reason)},
          {"command", or_null(item.command)},
          {"cwd", or_null(item.cwd)},
          {"scope", item.scope ? *item.scope : nlohmann::json(nullptr)},
          {"choices", std::move(choices)},
          {"questions", std::move(questions)},
          {"file_changes", std::move(file_changes)}};
}

}  // namespace

std::expected<nlohmann::json, std::string> interactions_json(
    const std::vector<machine_interactions::InteractionListing>& listing) {
  // Starting from an explicit array makes an empty listing come out as [] rather than null. The
  // order of the listing is kept.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : listing)
    out.push_back({{"workspace_id", item.workspace_id},
                   {"workspace_name", item.workspace_name},
                   {"fork_label", item.fork_label},
                   {"native_child", item.native_child},
                   {"id", item.id},
                   {"run_id", item.run_id},
                   {"fork_id", item.fork_id},
                   {"dispatch_id", item.dispatch_id},
                   {"request_sha256", item.request_sha256},
                   {"state", std::string(machine_interactions::as_str(item.state))},
                   {"prompt", prompt_of(item)}});
  return out;
}

// A listing answers with an array and a successful answer with JSON null. Arguments that do not
// decode get a fixed text, while errors from the layer below pass on their own display text.
std::expected<nlohmann::json, std::string> interaction_operation(const machine_attempts::SessionDb& db,
                                                                 std::string_view command, const nlohmann::json& args) {
  // The bound holds before the command is looked at, for a listing too.
  if (vorlith_core::json::dump_compact(args).size() > kInteractionArgsBound)
    return std::unexpected("Interaction answer is too large");
  const nlohmann::json& value = vorlith_core::record::take_args_member(args);
  if (command == "machine_list_interactions") {
    auto query = vorlith_core::record::from_value<List>(value);
    if (!query) return std::unexpected("Invalid interaction query");
    // This view points into query, which therefore has to live until the listing call returns.
    // Without a workspace_id the filter is passed on empty.
    std::optional<std::string_view> workspace;
    if (query->workspace_id) workspace = *query->workspace_id;
    auto listing = machine_interactions::list_machine_interactions(db, workspace);
    if (!listing) return std::unexpected(listing.error().display());
    auto out = interactions_json(*listing);
    if (!out) return std::unexpected("Cannot display interaction requests");
    return out;
  }
  if (command == "machine_answer_interaction") {
    auto answer = vorlith_core::record::from_value<Answer>(value);
    if (!answer) return std::unexpected("Invalid interaction answer");
    // The request digest and the nonce are handed through as received; nothing is compared with
    // them at this level.
    auto done = machine_interactions::answer_machine_interaction(db, answer->workspace_id, answer->id,
                                                                 answer->request_sha256, answer->nonce, answer->answer);
    if (!done) return std::unexpected(done.error().display());
    // Null is the success value, not a missing result: failures travel in the error side of the
    // return type.
    return nlohmann::json(nullptr);
  }
  return std::unexpected("Unknown interaction operation");
}

}  // namespace vorlith_machine::process_runtime
