// vorlith-tests: one thread
// The trusted-device list in a profile directory of the test's own: adding,
// the written form, damaged files that every read and add refuses without
// touching them, the device rules, and a write ended at a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion_files_support.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_companion::trusted_devices {
namespace {

using namespace companion_test;

// Drives the listing, adding, lookup and locked writing of trusted devices on a real directory and
// compares results, error texts and file bytes exactly. The fixture's helpers pass the profile
// together with an identity looked up at the time of the call. entry_text and list_text spell out
// the expected file independently of the writer, so a change to its layout or key order must be
// made here too. The DISABLED_ test is the body of a child process that run_self starts with the
// profile in kDirVariable.
constexpr const char* kDirVariable = "VORLITH_TEST_COMPANION_DIR";

// A distinct canonical key per seed.
std::string key(unsigned char seed) {
  // Repeating one byte 32 times makes keys that differ whenever their seeds do, and each encodes
  // to 43 characters.
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return encode_device_public_key(bytes);
}

// The defaults let a case state only the field it is about; name and time are valid as they stand.
TrustedDevice device(std::string account, std::string public_key, std::string name = "Phone",
                     std::int64_t approved_at = 1700000000) {
  return {std::move(account), std::move(public_key), std::move(name), approved_at};
}

// Nothing is escaped here, so it suits only fields without quotes, backslashes or control
// characters. The key order is the order the writer must use.
std::string entry_text(const TrustedDevice& d) {
  return "    {\n      \"accountUserId\": \"" + d.account_user_id + "\",\n      \"publicKey\": \"" + d.public_key +
         "\",\n      \"displayName\": \"" + d.display_name + "\",\n      \"approvedAt\": " +
         std::to_string(d.approved_at) + "\n    }";
}

std::string list_text(const std::vector<TrustedDevice>& devices) {
  // An empty list is written as [] on one line, not as brackets on lines of their own.
  if (devices.empty()) return "{\n  \"version\": 1,\n  \"devices\": []\n}";
  std::string out = "{\n  \"version\": 1,\n  \"devices\": [\n";
  // Every entry but the last gets a comma: of two devices, i = 0 ends in ",\n" and i = 1 in "\n".
  for (std::size_t i = 0; i < devices.size(); ++i) out += entry_text(devices[i]) + (i + 1 < devices.size() ? ",\n" : "\n");
  return out + "  ]\n}";
}

class TrustedDevices : public ::testing::Test {
 protected:
  // The directory has to exist before identity() can describe it.
  TrustedDevices() { fs::create_directories(profile_); }

  std::expected<std::vector<TrustedDevice>, std::string> list() { return list_trusted_devices(profile_, identity()); }
  std::expected<void, std::string> add(const TrustedDevice& d) { return add_trusted_device(profile_, identity(), d); }
  // Looked up afresh on each call, so it follows a recreated directory. A test that needs the
  // earlier identity must save it first.
  std::optional<vorlith_platform::FileIdentity> identity() const { return identity_of(profile_); }
  fs::path list_file() const { return profile_ / "companion-trusted-devices.json"; }
  // Writes a file by hand with mode 0600.
  void put_list(const std::string& text) {
    put(list_file(), text);
    // Listing and adding refuse a file with group or other permissions, so a file written by hand
    // needs its mode set.
    fs::permissions(list_file(), fs::perms(0600));
  }

  vorlith_testkit::TempDir temp_{"companion-trusted"};
  const fs::path profile_ = temp_.path() / "companion";
};

TEST_F(TrustedDevices, NoFileIsAnEmptyListAndAnAddCreatesIt) {
  EXPECT_EQ(list(), std::vector<TrustedDevice>{});
  // Listing a missing file succeeds without creating it.
  EXPECT_FALSE(fs::exists(list_file()));
  EXPECT_EQ(is_trusted_device(profile_, identity(), "u1", key(1)), false);

  // The time of -1 shows that negative values survive the write and the read.
  const auto first = device("u1", key(1), "Ada's phone", -1);
  ASSERT_TRUE(add(first));
  EXPECT_EQ(list(), std::vector<TrustedDevice>{first});
  EXPECT_EQ(slurp(list_file()), list_text({first}));
  EXPECT_EQ(mode_of(list_file()), 0600u);
  EXPECT_EQ(mode_of(profile_ / "companion-trusted-devices.lock"), 0600u);
  EXPECT_EQ(is_trusted_device(profile_, identity(), "u1", key(1)), true);
  // Account and key must both match: a known account with another key is not trusted, nor is a
  // known key under another account.
  EXPECT_EQ(is_trusted_device(profile_, identity(), "u1", key(2)), false);
  EXPECT_EQ(is_trusted_device(profile_, identity(), "u2", key(1)), false);
  EXPECT_EQ(names_starting(profile_, ".companion-trusted-devices."), std::vector<std::string>{});
}

TEST_F(TrustedDevices, ReAddingADeviceReplacesItAtTheEnd) {
  const auto a = device("u1", key(1), "Old name", 100);
  // b shares its key with a, and c shares its account, so the re-add below must match on the pair
  // to replace a alone.
  const auto b = device("u2", key(1));
  const auto c = device("u1", key(2));
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  ASSERT_TRUE(add(c));
  EXPECT_EQ(list(), (std::vector<TrustedDevice>{a, b, c}));
  const auto renewed = device("u1", key(1), "New name", 200);
  ASSERT_TRUE(add(renewed));
  // The old entry is removed and the new one appended, so [a, b, c] becomes [b, c, renewed] and
  // does not keep the old position.
  EXPECT_EQ(list(), (std::vector<TrustedDevice>{b, c, renewed}));
  EXPECT_EQ(slurp(list_file()), list_text({b, c, renewed}));
}

TEST_F(TrustedDevices, WritingAnEmptyListAndReadingUnknownKeys) {
  // write_trusted_devices is given the directory held by the lock, so a caller takes the lock
  // first and keeps it until the write is done.
  auto lock = lock_trusted_devices(list_file(), identity());
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE(write_trusted_devices(list_file(), {}, lock->directory));
  EXPECT_EQ(slurp(list_file()), list_text({}));
  private_files::release_private_file_lock(std::move(*lock));

  // The keys stand in another order than the writer's, and "model" and "written" are unknown; the
  // reader accepts the first and ignores the second.
  put_list(R"({"devices":[{"approvedAt":5,"displayName":"P","publicKey":")" + key(3) +
           R"(","accountUserId":"u","model":"x"}],"version":1,"written":"later"})");
  EXPECT_EQ(list(), std::vector<TrustedDevice>{device("u", key(3), "P", 5)});
}

TEST_F(TrustedDevices, ADamagedFileFailsEveryReadAndAddAndStaysAsItWas) {
  std::string full = R"({"version":1,"devices":[)";
  // The 129 entries, u0 to u128, are valid and distinct, which leaves their number as the only
  // thing wrong.
  for (int i = 0; i < 129; ++i)
    full += std::string(i ? "," : "") + R"({"accountUserId":"u)" + std::to_string(i) + R"(","publicKey":")" + key(1) +
            R"(","displayName":"P","approvedAt":1})";
  full += "]}";
  const std::string one = R"({"accountUserId":"u","publicKey":")" + key(1) + R"(","displayName":"P","approvedAt":1})";
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    std::string error;
  };
  // Each case has one thing wrong, so its message can have only one cause. A single group or other
  // read bit is enough for refusal, even with valid content. Version 2 has a message of its own,
  // while 256 counts as corruption.
  const Case cases[] = {
      {"mode 0640", R"({"version":1,"devices":[]})", 0640, "Trusted device file has unsafe permissions"},
      {"mode 0604", R"({"version":1,"devices":[]})", 0604, "Trusted device file has unsafe permissions"},
      {"version 2", R"({"version":2,"devices":[]})", 0600, "Unsupported trusted device file version"},
      {"version 256", R"({"version":256,"devices":[]})", 0600, "Trusted device file is corrupt"},
      {"129 devices", full, 0600, "Trusted device file exceeds its item limit"},
      {"devices not an array", R"({"version":1,"devices":{}})", 0600, "Trusted device file is corrupt"},
      {"devices missing", R"({"version":1})", 0600, "Trusted device file is corrupt"},
      {"version twice", R"({"version":1,"version":1,"devices":[]})", 0600, "Trusted device file is corrupt"},
      {"approvedAt a string", R"({"version":1,"devices":[{"accountUserId":"u","publicKey":")" + key(1) +
                                  R"(","displayName":"P","approvedAt":"1"}]})",
       0600, "Trusted device file is corrupt"},
      {"not JSON", "{", 0600, "Trusted device file is corrupt"},
      {"name with a line feed", R"({"version":1,"devices":[{"accountUserId":"u","publicKey":")" + key(1) +
                                    R"(","displayName":"a\nb","approvedAt":1}]})",
       0600, "Invalid trusted device metadata"},
      {"padded key", R"({"version":1,"devices":[{"accountUserId":"u","publicKey":")" + key(1) +
                         R"(=","displayName":"P","approvedAt":1}]})",
       0600, "Invalid device public key"},
      {"over 262,144 bytes", R"({"version":1,"devices":[)" + one + "]}" + std::string(262145, ' '), 0600,
       "Trusted device file exceeds its size limit"},
  };
  for (const auto& c : cases) {
    put(list_file(), c.content);
    // Set for every case after the content is written, so no case depends on the mode left by the
    // one before.
    fs::permissions(list_file(), fs::perms(c.mode));
    EXPECT_EQ(list(), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(is_trusted_device(profile_, identity(), "u", key(1)), std::unexpected(c.error)) << c.name;
    // The added device is valid, so the error comes from the file. Adding has to read the list
    // first and must not start a new one over a damaged file.
    EXPECT_EQ(add(device("u9", key(9))), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(slurp(list_file()), c.content) << c.name;
    // The mode is left alone as well: a loose mode is reported here, whereas reading the token
    // file repairs it.
    EXPECT_EQ(mode_of(list_file()), c.mode) << c.name;
  }

  // The link below can only be created once the path is free.
  fs::remove(list_file());
  put(temp_.path() / "outside.json", R"({"version":1,"devices":[]})");
  fs::create_symlink(temp_.path() / "outside.json", list_file());
  EXPECT_EQ(list(), std::unexpected(std::string("Trusted device file is unsafe")));
  EXPECT_EQ(add(device("u9", key(9))), std::unexpected(std::string("Trusted device file is unsafe")));
  // Renaming a new file into place would have replaced the link, and writing through it would have
  // changed the target; both are checked.
  EXPECT_TRUE(fs::is_symlink(list_file()));
  EXPECT_EQ(slurp(temp_.path() / "outside.json"), R"({"version":1,"devices":[]})");
}

TEST_F(TrustedDevices, TheListHoldsAtMost128Devices) {
  std::vector<TrustedDevice> devices;
  // All share one key and differ in account, which is enough to make them 128 separate devices.
  for (int i = 0; i < 128; ++i) devices.push_back(device("u" + std::to_string(i), key(1)));
  {
    // The inner block ends the lock's life before add() runs below, which uses the same lock file.
    auto lock = lock_trusted_devices(list_file(), identity());
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_TRUE(write_trusted_devices(list_file(), devices, lock->directory));
    auto more = devices;
    more.push_back(device("u128", key(1)));
    // The writer enforces the limit itself, so a caller that builds its own list cannot get 129
    // devices into the file.
    EXPECT_EQ(write_trusted_devices(list_file(), more, lock->directory),
              std::unexpected(std::string("Trusted device list exceeds its item limit")));
  }
  const std::string before = slurp(list_file());
  EXPECT_EQ(add(device("u128", key(1))), std::unexpected(std::string("Trusted device list exceeds its item limit")));
  EXPECT_EQ(slurp(list_file()), before);
  EXPECT_EQ(list()->size(), 128u);
  // Re-adding one already there keeps the count.
  EXPECT_TRUE(add(device("u0", key(1), "Renamed")));
  // The count has to be checked after the old entry is dropped: 128 - 1 + 1 is 128, whereas
  // counting before that would refuse the renewal.
  EXPECT_EQ(list()->back(), device("u0", key(1), "Renamed"));
}

TEST(TrustedDeviceRules, MetadataAndKeysAreCheckedInOrder) {
  const std::string good = key(7);
  std::string noncanonical = good;
  // key(7) ends in 'c', 011100 in binary, whose low two bits are the unused ones. 'B' is 000001,
  // so the text still has 43 characters and decodes to 32 bytes, but a second spelling of a key
  // must not be accepted.
  noncanonical.back() = 'B';  // 32 bytes leave two unused bits; B sets one
  struct Case {
    std::string name;
    TrustedDevice device;
    std::string error;  // empty when valid
  };
  const std::string metadata = "Invalid trusted device metadata";
  const std::string bad_key = "Invalid device public key";
  // Limits are in bytes and inclusive: 1 to 256 for the name and 1 to 128 for the account. Space
  // at either end is refused, including the no-break space, and so are control characters
  // anywhere. The case with a bad name and a bad key fixes the order, metadata first. Swapping the
  // first character for + or / keeps the length at 43, so only the alphabet is at fault.
  const Case cases[] = {
      {"valid", device("u", good), ""},
      {"name of 256 bytes", device("u", good, std::string(256, 'n')), ""},
      {"account of 128 bytes", device(std::string(128, 'a'), good), ""},
      {"name of 257 bytes", device("u", good, std::string(257, 'n')), metadata},
      {"account of 129 bytes", device(std::string(129, 'a'), good), metadata},
      {"empty name", device("u", good, ""), metadata},
      {"empty account", device("", good), metadata},
      {"name ending in a space", device("u", good, "Phone "), metadata},
      {"account starting with a no-break space", device("\xc2\xa0u", good), metadata},
      {"name with a line feed", device("u", good, "Ph\none"), metadata},
      {"name with a C1 control", device("u", good, "Ph\xc2\x85one"), metadata},
      {"name with DEL", device("u", good, "Ph\x7fone"), metadata},
      {"name that is not UTF-8", device("u", good, "Ph\xffone"), metadata},
      {"metadata before the key", device("u", "nonsense", " "), metadata},
      {"44 characters ending in =", device("u", good + "="), bad_key},
      {"standard alphabet +", device("u", "+" + good.substr(1)), bad_key},
      {"standard alphabet /", device("u", "/" + good.substr(1)), bad_key},
      {"non-zero unused bits", device("u", noncanonical), bad_key},
      {"31 bytes", device("u", vorlith_core::base64::encode_url(std::string(31, 'k'))), bad_key},
      {"33 bytes", device("u", vorlith_core::base64::encode_url(std::string(33, 'k'))), bad_key},
      {"empty key", device("u", ""), bad_key},
  };
  for (const auto& c : cases) {
    auto result = validate_trusted_device(c.device);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.error)) << c.name;
    }
  }
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more
  // without padding.
  EXPECT_EQ(good.size(), 43u);
  EXPECT_TRUE(validate_device_public_key(good));
}

TEST_F(TrustedDevices, ADeviceTheFileCouldNotHoldIsRefusedBeforeTheListIsTouched) {
  ASSERT_TRUE(add(device("u1", key(1))));
  const std::string before = slurp(list_file());
  // \xc3 opens a two-byte sequence, but the "o" after it cannot continue one, so the name is not
  // UTF-8.
  EXPECT_EQ(add(device("u2", key(2), "Ph\xc3one")), std::unexpected(std::string("Invalid trusted device metadata")));
  EXPECT_EQ(slurp(list_file()), before);
  EXPECT_EQ(list(), std::vector<TrustedDevice>{device("u1", key(1))});
}

TEST_F(TrustedDevices, AddingNeedsAConfiguredProfileAndItsIdentity) {
  EXPECT_EQ(add_trusted_device(std::nullopt, identity(), device("u", key(1))),
            std::unexpected(std::string("Companion profile is not configured")));
  // Adding insists on an identity, whereas read_companion_token accepts std::nullopt for it.
  EXPECT_EQ(add_trusted_device(profile_, std::nullopt, device("u", key(1))),
            std::unexpected(std::string("Companion profile identity is unavailable")));
  EXPECT_EQ(add_trusted_device(profile_, identity(), device("u", "short")),
            std::unexpected(std::string("Invalid device public key")));
  // Saved before the directory is recreated, because identity() would then describe the new one
  // and the add would match.
  auto old = identity();
  recreate(profile_);
  EXPECT_EQ(add_trusted_device(profile_, old, device("u", key(1))),
            std::unexpected(std::string("Private directory does not match its profile authority")));
  // None of the refused adds left a list behind, the last one included, which met a new and empty
  // directory.
  EXPECT_FALSE(fs::exists(list_file()));
}

// The other process of the crash test: adds a device, ending at the crash
// point its environment names.
TEST(TrustedWriteCrash, DISABLED_AddsADevice) {
  // Unset in an ordinary run, even one that includes disabled tests, so the test skips instead of
  // ending the whole process.
  const char* dir = std::getenv(kDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  (void)add_trusted_device(fs::path(dir), identity_of(dir), device("u-new", key(9)));
  ::_exit(1);
}

TEST_F(TrustedDevices, AWriteEndedBeforeTheRenameLeavesTheOldListWhole) {
  // Two entries, so a list that lost only part of its content would be noticed.
  const std::vector<TrustedDevice> old{device("u1", key(1)), device("u2", key(2))};
  for (const auto& d : old) ASSERT_TRUE(add(d));
  const std::string before = slurp(list_file());
  namespace seams = vorlith_persistence::session_db::test_seams;
  auto child = run_self("TrustedWriteCrash.DISABLED_AddsADevice",
                        {std::string(kDirVariable) + "=" + profile_.string(),
                         std::string(seams::kCrashAtVariable) + "=trusted_devices.before_rename"});
  // The child exits with 1 if it gets past its add, so this status shows that it stopped at the
  // crash point.
  ASSERT_EQ(child.wait(), seams::kCrashExitStatus);
  EXPECT_EQ(slurp(list_file()), before);
  // Reading still works with the unfinished file in the directory, and u-new is not in the list.
  EXPECT_EQ(list(), old);
  // The temporary stays after the crash, and the listing above did not remove it.
  EXPECT_EQ(names_starting(profile_, ".companion-trusted-devices.").size(), 1u);
}

}  // namespace
}  // namespace vorlith_companion::trusted_devices
