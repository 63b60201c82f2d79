#pragma once
// The fifteen asynchronous Project Memory methods: the protocol thread
// checks the authority, the session database and the params, then one of
// the family's workers runs the store operation on a private connection
// under the request's deadline (or, for the workspace namespace, reads the
// granted repository's origin) and answers.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router::bindings {
extern const Binding project_memory_list_observations, project_memory_observation_source,
    project_memory_delete_observation, project_memory_clear_observations, project_memory_workspace_namespace,
    project_memory_list_namespaces, project_memory_candidate_counts, project_memory_list_candidates,
    project_memory_approve_candidate, project_memory_reject_candidate, project_memory_fetch_candidate_source,
    project_memory_list_entries, project_memory_delete_entry, project_memory_update_entry,
    project_memory_create_manual;
#ifdef VORLITH_TEST_SEAMS
extern const Binding test_project_memory_hold;
#endif
}  // namespace vorlith_host::router::bindings
