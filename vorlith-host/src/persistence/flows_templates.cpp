// Saved flows ("flows/<id>.json") and templates ("templates/<slug>.json"):
// save, read, delete, and listing page by page. Every method decodes, checks
// its rules, then checks the profile authority before it touches a file.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "persistence/persistence.hpp"
#include "persistence/profile_methods.hpp"
#include "host/router_state.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile_store.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
namespace profile_store = vorlith_persistence::profile_store;
namespace r = vorlith_core::record;
using profile_store::Collection;

// Taken from the profile store, so the size checked here and the store's own constant cannot drift
// apart.
constexpr std::size_t kDocumentLimit = profile_store::kDocumentLimit;
// Largest page a caller may ask for. The scans request one name more than the page, so 65 at most.
constexpr std::size_t kPageLimit = 64;
// The plain slug counts as the first candidate, so the numbered ones run from "-2" to "-9999"
// before a template save gives up.
constexpr unsigned kSlugCandidates = 9'999;

// The flow may be any JSON value: the save handler checks the form of the id and the compact size,
// not what the flow contains.
struct FlowSaveParams {
  std::string id;
  nlohmann::json flow;
  static const auto& record_description() {
    // Built on the first call and reused afterwards; C++ makes the initialisation of a
    // function-local static thread-safe.
    static const auto d = r::describe<FlowSaveParams>("PersistenceFlowSaveParams", r::UnknownKeys::Reject,
                                                      r::field("id", &FlowSaveParams::id),
                                                      r::field("flow", &FlowSaveParams::flow));
    return d;
  }
};

struct FlowIdParams {
  std::string id;
  static const auto& record_description() {
    static const auto d = r::describe<FlowIdParams>("PersistenceFlowIdParams", r::UnknownKeys::Reject,
                                                    r::field("id", &FlowIdParams::id));
    return d;
  }
};

// Tag types that carry nothing but a record name. They let both list methods share the fields of
// ListPageParams while each keeps a parameter type and a record name of its own.
struct FlowPageName {
  static constexpr std::string_view name = "PersistenceFlowListPageParams";
};
struct TemplatePageName {
  static constexpr std::string_view name = "PersistenceTemplateListPageParams";
};

template <class Name>
struct ListPageParams {
  // Absent for the first page, otherwise the nextCursor of the page before. The handlers hold it
  // to the same name rule as a document's own id or slug.
  std::optional<std::string> after;
  r::Size limit;
  static const auto& record_description() {
    static const auto d = r::describe<ListPageParams>(Name::name, r::UnknownKeys::Reject,
                                                      r::field("after", &ListPageParams::after),
                                                      r::field("limit", &ListPageParams::limit));
    return d;
  }
};

struct TemplateSlugParams {
  std::string slug;
  static const auto& record_description() {
    static const auto d = r::describe<TemplateSlugParams>("PersistenceTemplateSlugParams", r::UnknownKeys::Reject,
                                                          r::field("slug", &TemplateSlugParams::slug));
    return d;
  }
};

// The value is stored exactly as given; the name is used to pick the slug and is not merged in.
// The listing later reads "name" and "createdAt" out of the value itself, so the caller has to put
// them there.
struct TemplateSaveParams {
  std::string name;
  nlohmann::json value;
  static const auto& record_description() {
    static const auto d = r::describe<TemplateSaveParams>("PersistenceTemplateSaveParams", r::UnknownKeys::Reject,
                                                          r::field("name", &TemplateSaveParams::name),
                                                          r::field("value", &TemplateSaveParams::value));
    return d;
  }
};

// The cause stays in the log; the front end gets the fixed response.
HostResponse failed(const std::string& id, std::string_view operation, const std::string& cause) {
  vorlith_core::log::error(profile_store::kLogTarget, "[persistence] {} failed: {}", operation, cause);
  return persistence_error_response(id, operation);
}

// Zero has to be refused too. With a limit of 0 the flow listing would visit nothing and return no
// cursor, as if the collection had ended, and the template listing would index its slugs at page -
// 1 with page equal to 0.
bool valid_limit(std::size_t limit) { return limit >= 1 && limit <= kPageLimit; }

// Callers pass names that already passed their rule; `value()` keeps a
// name that slipped through from ever becoming a path.
std::string flow_path(std::string_view id) { return profile_store::flow_document_path(id).value(); }
std::string template_path(std::string_view slug) { return profile_store::template_document_path(slug).value(); }

// A template's "createdAt" when it is an integer of the signed 64-bit
// range, else 0.
std::int64_t created_at_of(const nlohmann::json& document) {
  if (!document.is_object()) return 0;
  auto it = document.find("createdAt");
  if (it == document.end()) return 0;
  // The unsigned case must come first, because is_number_integer() is true for unsigned numbers as
  // well. 9223372036854775807 is returned as it is, while 9223372036854775808 no longer fits and
  // gives 0 instead of wrapping to a negative time.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  // Only negative or otherwise signed integers get here; a fraction such as 1.5 falls through to
  // 0.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Points into the document rather than copying, so the result must not outlive it. Null when the
// document is not an object, has no "name", or holds something other than a string there.
const std::string* string_name_of(const nlohmann::json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("name");
  if (it == document.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Removal shared by flows and templates: a document that is not there is
// already deleted.
HostResponse remove_document(MethodContext& ctx, const std::string& id, std::string_view operation,
                             const std::string& relative) {
  // The relative path is built by the caller before this call, so the caller must have checked the
  // name already. The authority is checked here, ahead of the removal.
  auto layout = require_persistence_authority(ctx, operation);
  if (!layout) return std::move(layout.error());
  if (auto removed = profile::remove_private_file(**layout, relative); !removed)
    return failed(id, operation, removed.error().display());
  return HostResponse::make_success(id, nullptr);
}

}  // namespace

bool json_within_document_limit(const nlohmann::json& value) {
  try {
    // Measures the compact text, not the spacing the client sent. A value of exactly the limit
    // still fits.
    return vorlith_core::json::dump_compact(value).size() <= kDocumentLimit;
  } catch (const std::exception&) {
    // A value that cannot be dumped cannot be stored either, so it counts as not fitting and the
    // caller sees invalid parameters instead of an exception.
    return false;
  }
}

// ------------------------------------------------------------------ flows

HostResponse handle_persistence_flow_save(MethodContext& ctx, FlowSaveParams params) {
  constexpr std::string_view kOperation = "flow_save";
  // The id is checked before flow_path() sees it, and the size before the authority, so a bad
  // request gets the same answer whether or not the profile is held.
  if (!profile_store::is_valid_flow_id(params.id) || !json_within_document_limit(params.flow))
    return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  // The layout is an expected that holds a pointer, hence the double dereference here and in the
  // other handlers.
  if (auto saved = profile_store::save_profile_json(**layout, flow_path(params.id), params.flow); !saved)
    return failed(ctx.id(), kOperation, saved.error().describe());
  return HostResponse::make_success(ctx.id(), nullptr);
}

HostResponse handle_persistence_flow_load(MethodContext& ctx, FlowIdParams params) {
  constexpr std::string_view kOperation = "flow_load";
  if (!profile_store::is_valid_flow_id(params.id)) return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  auto loaded = profile_store::load_profile_json(**layout, flow_path(params.id));
  if (!loaded) return failed(ctx.id(), kOperation, loaded.error().describe());
  // A flow that does not exist is a success with a null result, not an error; only a failed load
  // takes the path above.
  return HostResponse::make_success(ctx.id(), loaded->value_or(nullptr));
}

HostResponse handle_persistence_flow_delete(MethodContext& ctx, FlowIdParams params) {
  constexpr std::string_view kOperation = "flow_delete";
  // This check cannot move into remove_document, because flow_path() runs while the arguments of
  // that call are evaluated.
  if (!profile_store::is_valid_flow_id(params.id)) return persistence_invalid_params_response(ctx.id(), kOperation);
  return remove_document(ctx, ctx.id(), kOperation, flow_path(params.id));
}

HostResponse handle_persistence_flow_list_page(MethodContext& ctx, ListPageParams<FlowPageName> params) {
  constexpr std::string_view kOperation = "flow_list_page";
  const std::size_t limit = params.limit;
  if (!valid_limit(limit) || (params.after && !profile_store::is_valid_flow_id(*params.after)))
    return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  // The extra id is never meant for the page; its presence tells that more flows follow this one.
  auto ids = profile_store::scan_collection(**layout, Collection::Flows, params.after, limit + 1);
  if (!ids) return failed(ctx.id(), kOperation, ids.error().describe());

  // A page carries whole documents, so it stops before its flows pass the
  // document limit together; it always carries its first readable flow.
  nlohmann::json items = nlohmann::json::array();
  std::size_t total = 0;
  // Counts the ids dealt with, including those that yield no item, so it can run ahead of the
  // number of items. The cursor is taken from it.
  std::size_t visited = 0;
  for (const auto& id : *ids) {
    if (visited == limit) break;
    auto loaded = profile_store::load_profile_json(**layout, flow_path(id));
    // A load that fails ends the whole page, whereas a flow that is merely absent comes back as an
    // empty optional and is skipped below.
    if (!loaded) return failed(ctx.id(), kOperation, loaded.error().describe());
    if (!*loaded) {
      // Vanished or quarantined: nothing to show, but the cursor moves on.
      ++visited;
      continue;
    }
    std::size_t size = vorlith_core::json::dump_compact(**loaded).size();
    // A single flow over the limit is an error, not a short page: since the first readable flow is
    // always carried, nothing later would stop it from going out.
    if (size > kDocumentLimit)
      return failed(ctx.id(), kOperation,
                    profile::ProfileStoreError::too_large(kDocumentLimit, size).describe());
    total += size;
    // Leaves before visited is raised, so the flow that did not fit opens the next page. With
    // flows of 60% and 50% of the limit, the first is sent, the total reaches 110%, and the cursor
    // names the first.
    if (!items.empty() && total > kDocumentLimit) break;
    items.push_back(nlohmann::json{{"id", id}, {"flow", std::move(**loaded)}});
    ++visited;
  }
  // The cursor is the last id dealt with, not the next one. With a limit of 2 and the ids a, b, c,
  // both a and b are visited and the cursor is b. With only a and b found, visited equals the size
  // and the cursor is null. The test for zero covers an empty scan, where visited - 1 would wrap.
  nlohmann::json next = visited > 0 && visited < ids->size() ? nlohmann::json((*ids)[visited - 1]) : nullptr;
  return HostResponse::make_success(ctx.id(), nlohmann::json{{"items", std::move(items)}, {"nextCursor", next}});
}

// -------------------------------------------------------------- templates

HostResponse handle_persistence_template_list_page(MethodContext& ctx, ListPageParams<TemplatePageName> params) {
  constexpr std::string_view kOperation = "template_list_page";
  const std::size_t limit = params.limit;
  if (!valid_limit(limit) || (params.after && !profile_store::is_valid_template_slug(*params.after)))
    return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  auto slugs = profile_store::scan_collection(**layout, Collection::Templates, params.after, limit + 1);
  if (!slugs) return failed(ctx.id(), kOperation, slugs.error().describe());

  // Leaves out the extra slug, which is never read and serves only to decide on the cursor.
  const std::size_t page = std::min(limit, slugs->size());
  nlohmann::json templates = nlohmann::json::array();
  for (std::size_t i = 0; i < page; ++i) {
    const std::string& slug = (*slugs)[i];
    // Uses the plain read, as the template read method does, so listing leaves a template that
    // does not parse where it is.
    auto read = profile_store::read_profile_json(**layout, template_path(slug));
    if (!read) {
      // One broken template must not hide the others.
      if (read.error().kind == profile::ProfileStoreError::Kind::Parse) continue;
      return failed(ctx.id(), kOperation, read.error().describe());
    }
    if (!*read) continue;  // deleted since the scan
    const std::string* stored_name = string_name_of(**read);
    // A template without a usable name is listed under its slug. The reference stays valid because
    // both the document and the slugs outlive this pass of the loop.
    const std::string& name = stored_name ? *stored_name : slug;
    // The stored name may come from a file edited by hand, so it is held to the same rule as a
    // name being saved. A template that breaks it is left out of the page.
    if (!profile_store::is_valid_template_name(name)) continue;
    templates.push_back(nlohmann::json{{"name", name}, {"slug", slug}, {"createdAt", created_at_of(**read)}});
  }
  // Based on the slugs scanned, not on the templates kept, so skipped ones do not stall the
  // listing: a page can be short or even empty and still carry a cursor. More slugs than the limit
  // means page equals the limit, at least 1, so page - 1 is in range.
  nlohmann::json next = slugs->size() > limit ? nlohmann::json((*slugs)[page - 1]) : nullptr;
  return HostResponse::make_success(ctx.id(),
                                    nlohmann::json{{"templates", std::move(templates)}, {"nextCursor", next}});
}

HostResponse handle_persistence_template_read(MethodContext& ctx, TemplateSlugParams params) {
  constexpr std::string_view kOperation = "template_read";
  if (!profile_store::is_valid_template_slug(params.slug))
    return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  // A template that does not parse is reported, not quarantined: the user
  // may be editing it by hand.
  auto read = profile_store::read_profile_json(**layout, template_path(params.slug));
  if (!read) return failed(ctx.id(), kOperation, read.error().describe());
  // A missing template is a success with null, as for flows.
  return HostResponse::make_success(ctx.id(), read->value_or(nullptr));
}

HostResponse handle_persistence_template_save(MethodContext& ctx, TemplateSaveParams params) {
  constexpr std::string_view kOperation = "template_save";
  if (!profile_store::is_valid_template_name(params.name) || !json_within_document_limit(params.value))
    return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());

  // The first candidate slug that is free or already holds a template of
  // this very name; any other document there belongs to someone else.
  const std::string base = profile_store::derive_template_slug(params.name);
  std::optional<std::string> chosen;
  // If the base is "mix", the candidates are "mix", "mix-2", "mix-3" and so on. When "mix" holds
  // another name and "mix-2" is free, the template goes to "mix-2". The loop ends at the first
  // match, so it usually reads very few files.
  for (unsigned n = 1; n <= kSlugCandidates && !chosen; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto read = profile_store::read_profile_json(**layout, template_path(candidate));
    // A candidate that cannot be read or parsed stops the save instead of being passed over or
    // overwritten, since its owner is unknown.
    if (!read) return failed(ctx.id(), kOperation, read.error().describe());
    // Stays null both for a free slug and for a document without a string name; the next line
    // tells them apart by looking at the read result first. A nameless document counts as taken.
    const std::string* stored_name = *read ? string_name_of(**read) : nullptr;
    if (!*read || (stored_name && *stored_name == params.name)) chosen = std::move(candidate);
  }
  if (!chosen)
    return failed(ctx.id(), kOperation,
                  profile::ProfileStoreError::of(profile::ProfileStoreError::Kind::NameAttemptsExhausted).describe());
  // Saving again under the same name replaces the earlier document instead of adding a numbered
  // copy.
  if (auto saved = profile_store::save_profile_json(**layout, template_path(*chosen), params.value); !saved)
    return failed(ctx.id(), kOperation, saved.error().describe());
  // The caller gets the slug actually used, which may carry a number; reading and deleting need
  // it.
  return HostResponse::make_success(ctx.id(), *chosen);
}

HostResponse handle_persistence_template_delete(MethodContext& ctx, TemplateSlugParams params) {
  constexpr std::string_view kOperation = "template_delete";
  if (!profile_store::is_valid_template_slug(params.slug))
    return persistence_invalid_params_response(ctx.id(), kOperation);
  // As with flows, the slug must be checked before template_path() is evaluated for this call.
  return remove_document(ctx, ctx.id(), kOperation, template_path(params.slug));
}


std::span<const MethodRow> flow_template_rows() {
  // Static, so the returned span stays valid after the call. The operation names repeat the
  // kOperation of each handler, so renaming one means changing both.
  static const MethodRow rows[] = {
      sync_row("persistence_template_list_page", Catalogue::Persistence, "template_list_page",
               bind<&handle_persistence_template_list_page>(), kProfile),
      sync_row("persistence_template_read", Catalogue::Persistence, "template_read",
               bind<&handle_persistence_template_read>(), kProfile),
      sync_row("persistence_template_save", Catalogue::Persistence, "template_save",
               bind<&handle_persistence_template_save>(), kProfile),
      sync_row("persistence_template_delete", Catalogue::Persistence, "template_delete",
               bind<&handle_persistence_template_delete>(), kProfile),
      sync_row("persistence_flow_save", Catalogue::Persistence, "flow_save",
               bind<&handle_persistence_flow_save>(), kProfile),
      sync_row("persistence_flow_load", Catalogue::Persistence, "flow_load",
               bind<&handle_persistence_flow_load>(), kProfile),
      sync_row("persistence_flow_list_page", Catalogue::Persistence, "flow_list_page",
               bind<&handle_persistence_flow_list_page>(), kProfile),
      sync_row("persistence_flow_delete", Catalogue::Persistence, "flow_delete",
               bind<&handle_persistence_flow_delete>(), kProfile),
  };
  return rows;
}

}  // namespace vorlith_host::router
