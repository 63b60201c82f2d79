// pty_detach_all through the built host on the profile's own session
// database: while a supervised branch's launch durably began and the cancel
// of that dispatch has not completed, the terminals are not let go.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../vorlith-supervisor/tests/support.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

using nlohmann::json;
using namespace supervisor_test;

class DetachAllWhileSupervised : public SessionDbTest {
 protected:
  DetachAllWhileSupervised() : SessionDbTest("vorlith-detach-supervised") {}
  // The host leaves its execution service running for a later host; nothing
  // later comes for a profile in a temporary folder.
  ~DetachAllWhileSupervised() override { testkit::end_native_services((dir.path() / "data").string()); }
};

TEST_F(DetachAllWhileSupervised, RefusesUntilTheLaunchedBranchsCancelCompletes) {
  exec(*db, kParentSeed);
  auto created = vorlith_supervisor::create_supervised_run(*db, supervised_run_request("r", 2), 1000);
  ASSERT_TRUE(created) << created.error().display();
  // f0's launch began; f1's never did.
  exec(*db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE id='job-d0'");

  testkit::HostProcess host(testkit::host_options());
  auto shaken = host.call("handshake", testkit::handshake_params((dir.path() / "data").string()));
  ASSERT_EQ(shaken.value("ok", false), true) << shaken.dump() << host.stderr_text();

  EXPECT_EQ(host.call("pty_detach_all")["error"],
            (json{{"code", "pty_supervised_cancellation_pending"},
                  {"message", "Supervised terminal cancellation is still in progress"},
                  {"retryable", true},
                  {"details", {{"operation", "pty_detach_all"}, {"remainingCount", 1}}}}));

  // The stop of that very dispatch completes.
  exec(*db,
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at) VALUES('stop','r','f0','cancel_branch','stop',"
       "'{\"attempt\":1,\"dispatch_id\":\"d0\"}','complete',1,1,1)");
  auto detached = host.call("pty_detach_all");
  EXPECT_EQ(detached.value("ok", false), true) << detached.dump();
  EXPECT_EQ(detached["result"], json());
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
