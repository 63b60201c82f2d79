#pragma once
// Test builds only: the deployment values (origins, trust anchors, domain
// label) can be replaced so the relay talks to a loopback fake cloud with
// keys of the test's own. Release builds compile none of this.
#include "vorlith_providers/regional/scope.hpp"

namespace vorlith_providers::regional::test_seams {

void set_deployment(Deployment deployment);
void reset_deployment();

}  // namespace vorlith_providers::regional::test_seams
