// vorlith-tests: one thread
// The relay's durable records: their exact bytes, where they live, how they
// are read back, and the pending markers that follow a pin's stage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorlith_providers/regional/records.hpp"

namespace vorlith_providers::regional {
namespace {

namespace fs = std::filesystem;

class TempProfile {
 public:
  // A failed mkdtemp leaves root_ empty instead of throwing. The destructor tests for that, so it
  // never asks for an empty path to be removed.
  TempProfile() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-regional-records-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~TempProfile() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  // Two copies would share one directory, and the first to be destroyed would delete it while the
  // other was still in use.
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;

  // A data root below the temporary directory that does not exist yet, so
  // the relay makes it.
  ProfileLayout layout() const { return ProfileLayout::primary(root_ / "data"); }
  // Must use the same root as layout(), so that a relative record path names the same file for the
  // relay and for the checks.
  fs::path at(std::string_view relative) const { return root_ / "data" / relative; }

 private:
  fs::path root_;
};

// Gives the raw bytes, so that the tests can compare exact record text. A missing file reads as
// empty, which no written record matches.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on the entry itself and does not follow a link; 0 stands for a path that cannot be
// examined.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

constexpr std::string_view kSubject = "acct_01HXYZ";
constexpr std::string_view kOuter = "outer-run-7";

// A pin at its first stage, with the optional members left unset. Its body hash comes from the
// same text as in pin_path(), so the record's content and its file name agree; changing one
// requires changing the other.
WirePin selected_pin() {
  WirePin pin;
  pin.subject = kSubject;
  pin.outer = kOuter;
  pin.run_id = "0f1e2d3c-4b5a-4697-8877-665544332211";
  pin.body_hash = sha256_hex("{\"model\":\"m\"}");
  pin.stage = "selected";
  return pin;
}

std::string pin_path() { return wire_pin_path(kSubject, kOuter, sha256_hex("{\"model\":\"m\"}")); }

// ------------------------------------------------------------ names

TEST(RegionalNames, HashIdCutsTheFirst32HexDigits) {
  // sha256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Takes 32 of the 64 hex digits and groups them 8-4-4-4-12. It is a plain cut: no digit is
  // altered to mark a UUID version or variant, as 4141 in the fourth group shows.
  EXPECT_EQ(hash_id("abc"), "ba7816bf-8f01-cfea-4141-40de5dae2223");
}

// Subject and outer run appear in paths only as hashes, so characters such as a slash in them
// cannot change the directory. These layouts are a stored format: a change here would leave
// records already on disk unfound.
TEST(RegionalNames, PathsFollowTheSubjectAndOuterRunHashes) {
  const std::string dir = "regional/vorlith/" + sha256_hex(kSubject);
  EXPECT_EQ(state_dir(kSubject), dir);
  EXPECT_EQ(owner_record_path(kSubject, kOuter), dir + "/runs/" + sha256_hex(kOuter) + ".json");
  EXPECT_EQ(route_record_path(kSubject), dir + "/route.json");
  EXPECT_EQ(recovery_cursor_path(kSubject), dir + "/recovery-cursor.json");
  EXPECT_EQ(proof_seed_path(kSubject), dir + "/cn/proof.seed");
  EXPECT_EQ(pending_dir(kSubject), dir + "/pending");
  const std::string body_hash = sha256_hex("body");
  // The wire id hashes a label, the outer run and the body hash, joined by colons. The pending
  // marker keeps the same file name and only swaps the wire directory for pending, so either path
  // leads to the other.
  const std::string wire_id = hash_id("vorlith-wire-v1:" + std::string(kOuter) + ":" + body_hash);
  EXPECT_EQ(wire_pin_path(kSubject, kOuter, body_hash), dir + "/wire/" + wire_id + ".json");
  EXPECT_EQ(pending_marker_path(dir + "/wire/" + wire_id + ".json"), dir + "/pending/" + wire_id + ".json");
}

// The same outer run and the same bytes must give the same path, which lets a repeated request
// find its earlier pin. A different run or a different body must not share it.
TEST(RegionalNames, WireIdFollowsOuterRunAndBodyBytes) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  std::string changed = body;
  // Changes one byte and keeps the length. The hash is taken over the raw text, so this is enough
  // to move the pin to another path.
  changed[changed.size() - 4] = 'H';
  const std::string first = wire_pin_path(kSubject, kOuter, sha256_hex(body));
  EXPECT_EQ(wire_pin_path(kSubject, kOuter, sha256_hex(body)), first);
  EXPECT_NE(wire_pin_path(kSubject, kOuter, sha256_hex(changed)), first);
  EXPECT_NE(wire_pin_path(kSubject, "outer-run-8", sha256_hex(body)), first);
}

TEST(RegionalNames, RequestIdsAreFreshHashIds) {
  // Each call returns a result that may fail, so both are checked before they are dereferenced.
  auto a = new_request_id();
  auto b = new_request_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 32 hex digits and four hyphens, which puts the hyphens at indexes 8, 13, 18 and 23.
  ASSERT_EQ(a->size(), 36u);
  for (std::size_t i = 0; i < a->size(); ++i) {
    char c = (*a)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(c, '-') << i;
    else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << i;
  }
}

// ----------------------------------------------------------- writing

TEST(RegionalWrite, PinIsCompactInMemberOrderWithEveryOptionalMember) {
  // Compares whole files rather than parsed values, so member order, spacing and escaping are all
  // fixed. Unset optional members are written as null and not left out.
  TempProfile profile;
  WirePin pin = selected_pin();
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), pin));
  EXPECT_EQ(file_bytes(profile.at(pin_path())),
            R"({"subject":"acct_01HXYZ","outer":"outer-run-7","run_id":"0f1e2d3c-4b5a-4697-8877-665544332211",)"
            R"("body_hash":")" + pin.body_hash +
                R"(","stage":"selected","grant":null,"grant_id":null,"access":null,"lifecycle":null,)"
                R"("receipt":null,"expires_at":null})");

  pin.stage = "dispatched";
  pin.grant = "g.r.ant";
  pin.grant_id = "jti-1";
  // The quote inside the value must be escaped, or the record would no longer parse.
  pin.access = "acc\"ess";
  pin.lifecycle = "life";
  pin.receipt = "rcpt";
  // The largest 64-bit unsigned value, 2^64 - 1. A detour through a double would round it, so the
  // exact digits show that it is written as an integer; the parse below shows that it is read back
  // the same way.
  pin.expires_at = 18446744073709551615ull;
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), pin));
  const std::string written = file_bytes(profile.at(pin_path()));
  EXPECT_EQ(written,
            R"({"subject":"acct_01HXYZ","outer":"outer-run-7","run_id":"0f1e2d3c-4b5a-4697-8877-665544332211",)"
            R"("body_hash":")" + pin.body_hash +
                R"(","stage":"dispatched","grant":"g.r.ant","grant_id":"jti-1","access":"acc\"ess",)"
                R"("lifecycle":"life","receipt":"rcpt","expires_at":18446744073709551615})");
  EXPECT_EQ(parse_wire_pin(written), pin);
}

// The owner record states dispatched even when it is false. The route record is just a quoted JSON
// string with no newline, and a second write replaces the first: no part of "cn" remains once
// "global" is written.
TEST(RegionalWrite, OwnerAndRouteRecordBytes) {
  TempProfile profile;
  Owner owner{std::string(kSubject), Region::cn, api_origin(Region::cn), std::string(kOuter), false};
  const std::string owner_path = owner_record_path(kSubject, kOuter);
  ASSERT_TRUE(write_owner(profile.layout(), owner_path, owner));
  EXPECT_EQ(file_bytes(profile.at(owner_path)), R"({"subject":"acct_01HXYZ","region":"cn","endpoint":")" +
                                                    api_origin(Region::cn) +
                                                    R"(","outer_run":"outer-run-7","dispatched":false})");
  owner.dispatched = true;
  ASSERT_TRUE(write_owner(profile.layout(), owner_path, owner));
  EXPECT_EQ(parse_owner(file_bytes(profile.at(owner_path))), owner);

  const std::string route = route_record_path(kSubject);
  ASSERT_TRUE(write_region(profile.layout(), route, Region::cn));
  EXPECT_EQ(file_bytes(profile.at(route)), "\"cn\"");
  ASSERT_TRUE(write_region(profile.layout(), route, Region::global));
  EXPECT_EQ(file_bytes(profile.at(route)), "\"global\"");

  // Neither record is a pin: no marker and no pending directory appear.
  EXPECT_FALSE(fs::exists(profile.at(pending_dir(kSubject))));
}

// The list runs from the data root, given as the empty relative path, down to the wire and pending
// directories. The relay makes each of them itself, so one left at the default mode would show
// here.
TEST(RegionalWrite, FilesAreOwnerOnly) {
  TempProfile profile;
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), selected_pin()));
  EXPECT_EQ(mode_of(profile.at(pin_path())), 0600u);
  EXPECT_EQ(mode_of(profile.at(pending_marker_path(pin_path()))), 0600u);
  for (std::string dir : {std::string(), std::string("regional"), std::string("regional/vorlith"), state_dir(kSubject),
                          state_dir(kSubject) + "/wire", pending_dir(kSubject)})
    EXPECT_EQ(mode_of(profile.at(dir)), 0700u) << dir;
}

// The marker's path depends on the pin's path alone, so the same file is watched through the whole
// sequence. It stays while the pin is at selected, dispatched or completed and goes at settled, so
// the pending directory lists the pins that still need work.
TEST(RegionalWrite, PendingMarkerFollowsTheStage) {
  TempProfile profile;
  const fs::path marker = profile.at(pending_marker_path(pin_path()));
  WirePin pin = selected_pin();
  for (std::string stage : {"selected", "dispatched", "completed"}) {
    pin.stage = stage;
    ASSERT_TRUE(write_pin(profile.layout(), pin_path(), pin)) << stage;
    EXPECT_EQ(file_bytes(marker), "{}") << stage;
  }
  pin.stage = "settled";
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), pin));
  EXPECT_FALSE(fs::exists(marker));
  // Settling removes only the marker; the pin itself stays readable.
  EXPECT_EQ(parse_wire_pin(file_bytes(profile.at(pin_path())))->stage, "settled");
  // Settling again, with no marker left, is fine.
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), pin));
  EXPECT_FALSE(fs::exists(marker));
}

// The first write is already the settled one, so removing the marker has to accept that none
// exists, and none may be created on the way.
TEST(RegionalWrite, SettledPinWithoutEverHavingAMarker) {
  TempProfile profile;
  WirePin pin = selected_pin();
  pin.stage = "settled";
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), pin));
  EXPECT_TRUE(fs::exists(profile.at(pin_path())));
  EXPECT_FALSE(fs::exists(profile.at(pending_marker_path(pin_path()))));
}

TEST(RegionalWrite, FailuresAreTheRelayErrorAndKeepThePreviousContent) {
  TempProfile profile;
  // This first write succeeds and creates the directories and the marker file that the next steps
  // tamper with.
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), selected_pin()));
  // A directory where the marker goes: the pin is written, the marker fails.
  WirePin pin = selected_pin();
  pin.stage = "dispatched";
  const fs::path marker = profile.at(pending_marker_path(pin_path()));
  // The marker file has to go first, since a directory cannot be created over it.
  fs::remove(marker);
  fs::create_directory(marker);
  EXPECT_EQ(write_pin(profile.layout(), pin_path(), pin), std::unexpected(unavailable_error()));
  // The pin already shows the new stage although the call failed. The pin is written before its
  // marker, so an error from write_pin does not mean that the old pin is still in place.
  EXPECT_EQ(parse_wire_pin(file_bytes(profile.at(pin_path())))->stage, "dispatched");
  // A directory where the pin goes: nothing is replaced.
  const std::string other = wire_pin_path(kSubject, kOuter, sha256_hex("other"));
  fs::create_directories(profile.at(other));
  EXPECT_EQ(write_pin(profile.layout(), other, pin), std::unexpected(unavailable_error()));
  EXPECT_TRUE(fs::is_directory(profile.at(other)));
  // A relative path that climbs out of the profile with .. is refused.
  EXPECT_EQ(write_owner(profile.layout(), "../escape.json", Owner{}), std::unexpected(unavailable_error()));
}

// ----------------------------------------------------------- reading

TEST(RegionalRead, MissingFileReadsNoneAndMakesItsParentDirectory) {
  TempProfile profile;
  const std::string path = owner_record_path(kSubject, kOuter);
  auto read = read_state_file(profile.layout(), path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_TRUE(fs::is_directory(profile.at(state_dir(kSubject) + "/runs")));
  EXPECT_EQ(mode_of(profile.at(state_dir(kSubject) + "/runs")), 0700u);
  EXPECT_FALSE(fs::exists(profile.at(path)));
}

TEST(RegionalRead, SizeLimitIs131072Bytes) {
  TempProfile profile;
  // Nothing is there to read yet; the call is made for its side effect of creating the directory,
  // without which the stream below could not create the file.
  ASSERT_TRUE(read_state_file(profile.layout(), "regional/vorlith/big.json"));
  const std::string at_limit(131'072, ' ');
  std::ofstream(profile.at("regional/vorlith/big.json"), std::ios::binary) << at_limit;
  ::chmod(profile.at("regional/vorlith/big.json").c_str(), 0644);
  auto read = read_state_file(profile.layout(), "regional/vorlith/big.json");
  ASSERT_TRUE(read);
  // value_or turns an absent record into an empty string, so that case fails the size check
  // instead of dereferencing nothing.
  EXPECT_EQ(read->value_or("").size(), 131'072u);
  // Reading hardens the file too.
  EXPECT_EQ(mode_of(profile.at("regional/vorlith/big.json")), 0600u);

  // Appends one blank to reach 131,073 bytes, one over the limit. The read must fail and not
  // return a shortened record.
  std::ofstream(profile.at("regional/vorlith/big.json"), std::ios::binary | std::ios::app) << ' ';
  EXPECT_EQ(read_state_file(profile.layout(), "regional/vorlith/big.json"), std::unexpected(unavailable_error()));
}

TEST(RegionalRead, LinkOrDirectoryAtTheRecordPathIsRefused) {
  TempProfile profile;
  // Creates the wire directory for the entries below and gives the link a valid pin as its target,
  // so that only the link can be the reason for the refusal.
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), selected_pin()));
  const std::string link = wire_pin_path(kSubject, kOuter, sha256_hex("link"));
  fs::create_symlink(profile.at(pin_path()), profile.at(link));
  EXPECT_EQ(read_state_file(profile.layout(), link), std::unexpected(unavailable_error()));
  const std::string dangling = wire_pin_path(kSubject, kOuter, sha256_hex("dangling"));
  // Following this link would find nothing, which could pass for a missing record. It has to be an
  // error instead, or a caller would take the path as free to write.
  fs::create_symlink(profile.at("nowhere"), profile.at(dangling));
  EXPECT_EQ(read_state_file(profile.layout(), dangling), std::unexpected(unavailable_error()));
  const std::string dir = wire_pin_path(kSubject, kOuter, sha256_hex("dir"));
  fs::create_directory(profile.at(dir));
  EXPECT_EQ(read_state_file(profile.layout(), dir), std::unexpected(unavailable_error()));
  // A pin written through a link would land elsewhere: writes refuse it too.
  EXPECT_EQ(write_pin(profile.layout(), link, selected_pin()), std::unexpected(unavailable_error()));
  // Paths must be relative to the profile; an absolute one is refused.
  EXPECT_EQ(read_state_file(profile.layout(), "/abs/path.json"), std::unexpected(unavailable_error()));
}

// The optional members were written as null, so equality also shows that null reads back as unset.
TEST(RegionalRead, WrittenPinReadsBack) {
  TempProfile profile;
  ASSERT_TRUE(write_pin(profile.layout(), pin_path(), selected_pin()));
  auto read = read_state_file(profile.layout(), pin_path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(parse_wire_pin(**read), selected_pin());
}

// ----------------------------------------------------------- parsers

const std::string kPinHead = R"("subject":"s","outer":"o","run_id":"r","body_hash":"h")";

// A pin may be an object or an array in member order. The array needs ten elements, up to the
// receipt, and may add the expiry as an eleventh; nine or twelve fail. A repeated member is
// refused instead of letting the last one win, so a record cannot name two stages.
TEST(RegionalParse, WirePinCases) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"unknown member ignored", "{" + kPinHead + R"(,"stage":"selected","extra":{"a":[1]}})", true},
      {"stage twice", "{" + kPinHead + R"(,"stage":"selected","stage":"settled"})", false},
      {"stage missing", "{" + kPinHead + "}", false},
      {"array without expiry", R"(["s","o","r","h","selected",null,null,null,null,null])", true},
      {"array with expiry", R"(["s","o","r","h","selected",null,null,null,null,null,5])", true},
      {"array without receipt", R"(["s","o","r","h","selected",null,null,null,null])", false},
      {"array too long", R"(["s","o","r","h","selected",null,null,null,null,null,5,6])", false},
      {"surrounding white space", " \n{" + kPinHead + R"(,"stage":"selected"})" + "\n ", true},
      {"trailing value", "{" + kPinHead + R"(,"stage":"selected"} {})", false},
      {"negative expiry", "{" + kPinHead + R"(,"stage":"selected","expires_at":-1})", false},
      {"fractional expiry", "{" + kPinHead + R"(,"stage":"selected","expires_at":1.5})", false},
      {"grant not a string", "{" + kPinHead + R"(,"stage":"selected","grant":7})", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wire_pin(c.text).has_value(), c.ok) << c.name;

  // Optional members that are left out read as unset, just like those written as null.
  auto absent = parse_wire_pin("{" + kPinHead + R"(,"stage":"completed","grant":"g","expires_at":9})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->grant, "g");
  EXPECT_EQ(absent->receipt, std::nullopt);
  EXPECT_EQ(absent->access, std::nullopt);
  EXPECT_EQ(absent->expires_at, 9u);
  // Ten elements with values in alternating places show that each position reaches its own member:
  // index 6 is the grant id, 8 the lifecycle and 9 the receipt.
  auto positional = parse_wire_pin(R"(["s","o","r","h","settled",null,"jti",null,"life","rcpt"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->stage, "settled");
  EXPECT_EQ(positional->grant_id, "jti");
  EXPECT_EQ(positional->lifecycle, "life");
  EXPECT_EQ(positional->receipt, "rcpt");
  EXPECT_EQ(positional->expires_at, std::nullopt);
}

// A region may be written as "cn" or as an object with the name as its only key and null as its
// value; {"cn":1} is refused. Without dispatched the owner counts as not dispatched, but a value
// that is not a boolean, such as "yes", is an error.
TEST(RegionalParse, OwnerCases) {
  auto plain = parse_owner(R"({"subject":"s","region":"cn","endpoint":"e","outer_run":"o"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Owner{"s", Region::cn, "e", "o", false}));
  auto positional = parse_owner(R"(["s",{"global":null},"e","o"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (Owner{"s", Region::global, "e", "o", false}));
  auto dispatched = parse_owner(R"(["s","cn","e","o",true])");
  ASSERT_TRUE(dispatched);
  EXPECT_TRUE(dispatched->dispatched);

  const std::string refused[] = {
      R"({"subject":"s","region":"eu","endpoint":"e","outer_run":"o"})",
      R"({"subject":"s","region":"cn","endpoint":"e"})",
      R"({"subject":"s","subject":"s","region":"cn","endpoint":"e","outer_run":"o"})",
      R"({"subject":"s","region":{"cn":1},"endpoint":"e","outer_run":"o"})",
      R"({"subject":"s","region":"cn","endpoint":"e","outer_run":"o","dispatched":"yes"})",
      R"(["s","cn","e"])",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_owner(text)) << text;
}

// White space around the value is accepted, a second value or stray text after it is not. Names
// are matched by exact case, and cn without quotes fails because it is not JSON.
TEST(RegionalParse, RouteRecordCases) {
  struct Case {
    std::string text;
    std::optional<Region> region;
  };
  const Case cases[] = {
      {"\"global\"\n", Region::global},
      {"\"cn\"", Region::cn},
      {" {\"cn\": null} ", Region::cn},
      {"\"CN\"", std::nullopt},
      {"\"eu\"", std::nullopt},
      {"\"cn\"x", std::nullopt},
      {"\"cn\" \"cn\"", std::nullopt},
      {"{\"cn\":null,\"global\":null}", std::nullopt},
      {"cn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_region(c.text);
    // Turns a failed parse into an empty optional, so that one comparison covers both accepted and
    // refused texts.
    EXPECT_EQ(parsed ? std::optional<Region>(*parsed) : std::nullopt, c.region) << c.text;
  }
}

// The cursor has no error result: whatever is not a plain unsigned 64-bit integer gives 0. 2^64,
// one above the largest value, gives 0 as well and is neither clamped to the maximum nor rounded.
TEST(RegionalParse, RecoveryCursorCases) {
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"7", 7},
      {" 42\n", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"-3", 0},
      {"1.5", 0},
      {"7x", 0},
      {"7 8", 0},
      {"\"7\"", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recovery_cursor(c.text), c.value) << c.text;
}

// ------------------------------------------------------------- owner

TEST(RegionalOwner, CheckComparesSubjectOuterRunAndEndpoint) {
  // The endpoint is taken from api_origin() for the same region, because the check compares the
  // stored text with that origin. The cn copy below must change region and endpoint together to
  // stay valid.
  const Owner good{std::string(kSubject), Region::global, api_origin(Region::global), std::string(kOuter), true};
  EXPECT_TRUE(check_owner(good, kSubject, kOuter));
  Owner cn = good;
  cn.region = Region::cn;
  cn.endpoint = api_origin(Region::cn);
  EXPECT_TRUE(check_owner(cn, kSubject, kOuter));

  struct Case {
    std::string name;
    Owner owner;
    std::string subject;
    std::string outer;
  };
  // A trailing slash would reach the same server, but the endpoint is compared as exact text, so
  // it is refused.
  Owner slash = good;
  slash.endpoint += "/";
  // Names cn but keeps the global endpoint. Both values are valid alone; only checking them
  // against each other finds the mismatch.
  Owner crossed = good;
  crossed.region = Region::cn;
  const Case cases[] = {
      {"other subject", good, "acct_other", std::string(kOuter)},
      {"other outer run", good, std::string(kSubject), "outer-run-8"},
      {"endpoint with trailing slash", slash, std::string(kSubject), std::string(kOuter)},
      {"endpoint of the other region", crossed, std::string(kSubject), std::string(kOuter)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_owner(c.owner, c.subject, c.outer), std::unexpected(unavailable_error())) << c.name;
}

// A present value comes back unwrapped, and an empty optional becomes the relay's common error, so
// a caller can pass it on like any other failure.
TEST(RegionalOwner, RequirePresent) {
  EXPECT_EQ(require_present(std::optional<int>(3)), 3);
  EXPECT_EQ(require_present(std::optional<int>()), std::unexpected(unavailable_error()));
}

}  // namespace
}  // namespace vorlith_providers::regional
