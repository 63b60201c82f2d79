// The recovery pass over a subject's pending markers against the loopback
// fake cloud: which pins it visits and in what order, how many it settles,
// the receipts it shares, the cursor it leaves and what it answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "regional/subject_locks.hpp"
#include "regional_pins.hpp"
#include "vorlith_providers/regional/recovery.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_providers::testing {
namespace {

using vorlith_providers::ProviderError;
using regional::Region;
using vorlith_testkit::http::Exchange;

// Runs the recovery pass over pins, markers and a cursor that the helpers write straight into the
// fixture's profile, then reads the same files and the fake cloud's call list to see what the pass
// did. put_pins returns its pins sorted by path, so a test can name visits by position. Files and
// calls pile up between passes within one test, so tests that loop either clear them or compare
// against a count taken before.
class RecoveryTest : public RegionalPinsTest {
 protected:
  RecoveryTest() { put_owner(); }

  std::string cursor_path() const { return regional::recovery_cursor_path(kSubject); }
  void put_cursor(std::string_view text) {
    // A fatal assertion in a helper leaves only the helper, so after a failed write the test body
    // would still run on.
    ASSERT_TRUE(vorlith_persistence::profile::write_private_file(scope_->layout, cursor_path(), text));
  }
  std::optional<std::string> cursor() const { return file_text(cursor_path()); }

  // A marker with no pin behind it; written plainly, since its name need
  // not be one the profile's own writer accepts.
  void put_marker(std::string_view name) {
    auto directory = profile_root() / regional::pending_dir(kSubject);
    std::filesystem::create_directories(directory);
    // Opening the stream truncates, so putting the same name twice still leaves one marker.
    std::ofstream(directory / std::string(name)) << "{}";
  }

  // `count` dispatched pins of distinct grants, in the pass's sorted order.
  std::vector<regional::WirePin> put_pins(int count) {
    std::vector<regional::WirePin> pins;
    for (int i = 0; i < count; ++i) {
      pins.push_back(dispatched_pin("body-" + std::to_string(i)));
      put_pin(pins.back());
    }
    // Creation order need not be path order. The sort makes pins[i] the i-th marker a pass reaches
    // when it starts from cursor 0.
    std::sort(pins.begin(), pins.end(), [](const auto& a, const auto& b) { return pin_path(a) < pin_path(b); });
    return pins;
  }

  // Run ids in the order their settlement requests went out.
  std::vector<std::string> settled_runs() const {
    std::vector<std::string> runs;
    for (const auto& call : cloud_.calls()) {
      // The suffix keeps the per-run requests and leaves out POST /v1/regional/settlements, which
      // ends in "settlements".
      if (call.method != "POST" || !call.path.ends_with("/settlement")) continue;
      std::string run = call.path.substr(std::string_view("/v1/regional/runs/").size());
      // For "/v1/regional/runs/abc/settlement" the prefix is already gone, and cutting at the next
      // slash leaves "abc".
      runs.push_back(run.substr(0, run.find('/')));
    }
    return runs;
  }

  // The result holds either an error or a bool, so ASSERT_TRUE(pass()) shows only that no error
  // came back. The bool has to be read with *result.
  std::expected<bool, ProviderError> pass() { return regional::recover_pending(*scope_); }
};

TEST_F(RecoveryTest, EmptyDirectoryIsCreatedPrivateAndTheCursorLeftAlone) {
  for (bool dispatched : {false, true}) {
    SCOPED_TRACE(dispatched ? "dispatched" : "not dispatched");
    std::filesystem::remove_all(profile_root() / "regional");
    scope_->dispatched = dispatched;
    auto result = pass();
    ASSERT_TRUE(result);
    // With no pins to visit, the answer is just the scope's own dispatched flag.
    EXPECT_EQ(*result, dispatched);
    std::string relative;
    const std::vector<std::string> parts{"regional", "vorlith", regional::sha256_hex(kSubject), "pending"};
    for (const auto& part : parts) {
      // Grows one level per step: "regional", then "regional/vorlith", and so on, so that each
      // parent's mode is checked as well as the last directory's.
      relative += (relative.empty() ? "" : "/") + part;
      struct stat st {};
      // lstat does not follow links, so a symbolic link in place of a directory fails the next
      // check.
      ASSERT_EQ(::lstat((profile_root() / relative).c_str(), &st), 0) << relative;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << relative;
      // The mask keeps the setuid, setgid and sticky bits, so the mode must be 0700 exactly.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << relative;
    }
    EXPECT_FALSE(std::filesystem::exists(profile_root() / cursor_path()));
  }
  EXPECT_TRUE(cloud_.calls().empty());
}

TEST_F(RecoveryTest, VisitsFromTheCursorAndMovesItOn) {
  struct Case {
    std::optional<std::string> cursor;
    std::vector<int> first_visited;  // sorted positions, at most four settled
    std::string next;
  };
  // With ten markers the start is the cursor mod 10 and the next cursor is (cursor + 4) mod 10:
  // "25" starts at 5 and leaves 9, while "8" wraps round to 0 and 1 and leaves 2. White space
  // around the number is accepted; text that is no number, a negative number or a missing file all
  // start at 0.
  const Case cases[] = {
      {"8", {8, 9, 0, 1}, "2"},
      {"25", {5, 6, 7, 8}, "9"},
      {" 3\n", {3, 4, 5, 6}, "7"},
      {"not a number", {0, 1, 2, 3}, "4"},
      {"-2", {0, 1, 2, 3}, "4"},
      {std::nullopt, {0, 1, 2, 3}, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("<none>"));
    // A new cloud per case starts with an empty call list. The owner and scope are made again
    // after it, because the requests compared below are the ones that reach this cloud.
    FakeCloud cloud;
    put_owner();
    scope_ = make_scope(Region::cn);
    std::filesystem::remove_all(profile_root() / regional::state_dir(kSubject) / "wire");
    std::filesystem::remove_all(profile_root() / regional::pending_dir(kSubject));
    // The "-2" case leaves "4" behind; without this removal the case with no cursor would start
    // there instead of at 0.
    std::filesystem::remove(profile_root() / cursor_path());
    auto pins = put_pins(10);
    if (c.cursor) put_cursor(*c.cursor);

    ASSERT_TRUE(pass());

    std::vector<std::string> expected;
    for (int position : c.first_visited) expected.push_back(pins[position].run_id);
    std::vector<std::string> runs;
    for (const auto& call : cloud.calls()) {
      if (call.path.ends_with("/settlement"))
        runs.push_back(call.path.substr(18, 36));  // "/v1/regional/runs/" is 18 bytes
    }
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(cursor(), c.next);
  }
}

TEST_F(RecoveryTest, AtMostFourSettlementAttemptsPerPass) {
  auto pins = put_pins(6);
  ASSERT_TRUE(pass());
  EXPECT_EQ(cloud_.count("POST /v1/regional/settlements"), 4u);
  for (std::size_t i = 0; i < pins.size(); ++i) {
    SCOPED_TRACE(i);
    auto stored = stored_pin(pin_path(pins[i]));
    if (i < 4) {
      // The fake's receipt is derived from the run id, so the expected stored pin can be built in
      // full.
      EXPECT_EQ(stored, settled_form(pins[i], "receipt-" + pins[i].run_id));
      EXPECT_FALSE(marker_present(pin_path(pins[i])));
    } else {
      EXPECT_EQ(stored, pins[i]);
      EXPECT_TRUE(marker_present(pin_path(pins[i])));
    }
  }
  // (0 + 4) mod 6: the divisor is the number of markers the pass found, not the two it left.
  EXPECT_EQ(cursor(), "4");
  // The next pass starts where this one left off and settles the rest.
  ASSERT_TRUE(pass());
  // The count covers both passes, four from the first and two from the second.
  EXPECT_EQ(cloud_.count("POST /v1/regional/settlements"), 6u);
  EXPECT_EQ(cursor(), "0");  // (4 + 4) mod 2 markers left
}

TEST_F(RecoveryTest, PinsOfOneGrantShareTheFirstReceipt) {
  auto pins = put_pins(2);
  // Taken by reference, so the shared grant is also in the copies that settled_form is given
  // below.
  for (auto& pin : pins) {
    pin.grant_id = "grant-shared";
    put_pin(pin);
  }
  ASSERT_TRUE(pass());
  // One request settles the grant; the second pin then gets the first run's receipt, not one named
  // after its own run.
  EXPECT_EQ(settled_runs(), std::vector<std::string>{pins[0].run_id});
  EXPECT_EQ(cloud_.count("POST /v1/regional/settlements"), 1u);
  std::string receipt = "receipt-" + pins[0].run_id;
  EXPECT_EQ(stored_pin(pin_path(pins[0])), settled_form(pins[0], receipt));
  EXPECT_EQ(stored_pin(pin_path(pins[1])), settled_form(pins[1], receipt));
  EXPECT_FALSE(marker_present(pin_path(pins[1])));
}

TEST_F(RecoveryTest, MarkersThatNameNoPinAreSkipped) {
  put_marker("orphan.json");
  put_marker("notes.txt");
  put_marker(".json");
  // The bytes ff and fe never occur in valid UTF-8, so this name cannot be read as text.
  put_marker("\xff\xfe.json");
  auto result = pass();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(cloud_.calls().empty());
  EXPECT_EQ(cursor(), "0");  // (0 + 4) mod 4 entries
}

TEST_F(RecoveryTest, SavedWhenTheCurrentOuterRunGotPastDispatch) {
  struct Case {
    std::string stage;
    std::string outer;
    bool saved;
  };
  // The answer is true only if the pin belongs to kOuter and its stage is past "selected"; a
  // settled pin of outer-2 does not count.
  const Case cases[] = {
      {"settled", std::string(kOuter), true},   {"completed", std::string(kOuter), true},
      {"dispatched", std::string(kOuter), true}, {"selected", std::string(kOuter), false},
      {"settled", "outer-2", false},            {"dispatched", "outer-2", false},
  };
  put_owner("outer-2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + " " + c.outer);
    // The settled case keeps its marker, and visiting that one again would turn the "selected"
    // case's answer into true.
    std::filesystem::remove_all(profile_root() / regional::pending_dir(kSubject));
    auto pin = dispatched_pin(c.stage + c.outer, c.outer);
    pin.stage = c.stage;
    std::string path = put_pin(pin);
    // A settled pin whose marker outlived it is visited all the same.
    if (c.stage == "settled") put_marker(path.substr(path.rfind('/') + 1));
    std::size_t before = cloud_.calls().size();
    auto result = pass();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.saved);
    if (c.stage == "settled") {
      // A pin that is already settled costs no request, and the pass leaves both it and its marker
      // as they were.
      EXPECT_EQ(cloud_.calls().size(), before);
      EXPECT_EQ(stored_pin(path), pin);
      EXPECT_TRUE(marker_present(path));
    }
  }
}

TEST_F(RecoveryTest, UnreadablePinEndsThePassWithTheCursorUnchanged) {
  struct Case {
    const char* name;
    std::string content;
  };
  auto foreign = dispatched_pin("foreign");
  foreign.subject = "user-2";
  const Case cases[] = {
      {"invalid JSON", "{\"subject\":"},
      {"stage twice", R"({"subject":"user-1","outer":"o","run_id":"r","body_hash":"h","stage":"a","stage":"b"})"},
      {"another subject's pin",
       R"({"subject":"user-2","outer":"outer-1","run_id":")" + foreign.run_id + R"(","body_hash":"h",)"
       R"("stage":"dispatched","grant":null,"grant_id":null,"access":null,"lifecycle":null,"receipt":null,)"
       R"("expires_at":null})"},
  };
  auto good = put_pins(3);
  put_cursor("1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = regional::state_dir(kSubject) + "/wire/0-bad.json";
    // The file lies in this subject's own directory, so in the third case only the content names
    // another subject.
    ASSERT_TRUE(vorlith_persistence::profile::write_private_file(scope_->layout, path, c.content));
    put_marker("0-bad.json");
    put_cursor("1");
    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), regional::unavailable_error());
    EXPECT_EQ(cursor(), "1");
  }
}

TEST_F(RecoveryTest, FailingSettlementDoesNotStopThePass) {
  auto pins = put_pins(3);
  // The middle pin can be settled by no route: its run and the reconciliation refuse.
  const std::string failing = pins[1].run_id;
  cloud_.route("cn", "POST /v1/regional/runs/*/settlement", [&](Exchange& ex, const FakeCloud::Call& call) {
    // Matching on the run id fails the middle pin alone; the other two get their usual receipts.
    if (call.path.find(failing) != std::string::npos) {
      FakeCloud::reply_json(ex, 500, nullptr);
      return;
    }
    FakeCloud::reply_json(ex, 200, {{"receipt", "receipt-" + call.path.substr(18, 36)}});
  });
  cloud_.route("global", "POST /v1/regional/reconciliations/authorize",
               [](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 503, nullptr); });
  auto result = pass();
  ASSERT_TRUE(result);
  // The pass still answers true, although one settlement failed.
  EXPECT_TRUE(*result);
  EXPECT_EQ(settled_runs(), (std::vector<std::string>{pins[0].run_id, pins[1].run_id, pins[2].run_id}));
  EXPECT_EQ(stored_pin(pin_path(pins[1])), pins[1]);
  EXPECT_TRUE(marker_present(pin_path(pins[1])));
  EXPECT_EQ(stored_pin(pin_path(pins[2])), settled_form(pins[2], "receipt-" + pins[2].run_id));
  EXPECT_EQ(cursor(), "1");  // (0 + 4) mod 3
}

TEST_F(RecoveryTest, TakesAtMost256MarkersPerPass) {
  // Counting from 1000 gives every name four digits, so sorting by name is also sorting by number.
  for (int i = 0; i < 300; ++i) put_marker("m" + std::to_string(1000 + i) + ".json");
  put_cursor("254");
  ASSERT_TRUE(pass());
  EXPECT_TRUE(cloud_.calls().empty());
  EXPECT_EQ(cursor(), "2");  // (254 + 4) mod 256, not mod 300
}

TEST_F(RecoveryTest, LocksAreReleasedAfterEveryPass) {
  put_pins(2);
  ASSERT_TRUE(pass());
  // The first pass settled both pins and removed their markers, so these three are the whole list.
  for (const char* name : {"x.json", "y.json", "z.json"}) put_marker(name);
  // The largest 64-bit value is divisible by 3, so reducing it before adding gives (0 + 4) mod 3 =
  // 1, whereas adding first would wrap to 3 and give 0.
  put_cursor("18446744073709551615");
  ASSERT_TRUE(pass());
  EXPECT_EQ(cursor(), "1");  // (2^64 - 1 + 4) mod 3 markers, without wrapping to 3 mod 3
  EXPECT_EQ(regional::detail::recovery_locks().entries(), 0u);
  EXPECT_EQ(regional::detail::settlement_locks().entries(), 0u);
}

}  // namespace
}  // namespace vorlith_providers::testing
