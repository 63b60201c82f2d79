// The relay's own trust: the subject's proof seed and key, signed
// request proofs, server tokens checked against the pinned anchors, and the
// regional API call against the loopback fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.hpp"
#include "test_support.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace regional = vorlith_providers::regional;
using regional::Region;
using vorlith_providers::testing::ed25519_verifies;
using vorlith_providers::testing::FakeCloud;
using vorlith_persistence::profile::ProfileLayout;

// Reads two hex digits at a time, so "9d61" gives the bytes 0x9d and 0x61. The test on i + 1 drops
// an odd last digit and also copes with empty input, where size() - 1 would wrap. A pair that
// starts with a non-hex character makes std::stoi throw, which fails the test.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Binary mode keeps the bytes exact, which matters because seeds are raw bytes rather than text. A
// file that cannot be opened reads as an empty string, so a comparison with non-empty content also
// shows that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent directories first, since the stream would not. Opening truncates, so an earlier
// file is replaced rather than extended, and the temporary stream is flushed and closed at the end
// of the statement, before the caller goes on to read the file.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask strips
// the file type and leaves the permission, set-id and sticky bits. A path that cannot be examined
// gives 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Returns a set because directory iteration has no fixed order. Comparing the whole set shows both
// that the expected file is there and that no temporary file was left beside it.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string
  // and is stored only afterwards. Throwing here stops a test from running against an empty path.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-proofs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload reports a failed removal through its argument instead of throwing,
  // because an exception leaving a destructor would end the whole test process.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ------------------------------------------------------------ proof seed

class RegionalProofSeedTest : public ::testing::Test {
 protected:
  // The temporary directory itself is the profile root, and seed_file() joins the seed's relative
  // path to that same root. The two must agree, or the tests would plant and read seeds where the
  // relay does not look.
  ProfileLayout layout() const { return ProfileLayout::primary(dir_.path()); }
  fs::path seed_file(std::string_view subject) const { return dir_.path() / regional::proof_seed_path(subject); }

  TempDir dir_;
};

// RFC 8032, section 7.1, test 1: the secret key and its public key.
constexpr std::string_view kRfcSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The first call has to create the seed and the second has to read it back. Comparing the file
// before and after, as well as the two public keys, rules out a second call that silently writes a
// new seed.
TEST_F(RegionalProofSeedTest, CreatesOnePrivateSeedAndReusesIt) {
  auto first = regional::load_or_create_proof_seed(layout(), "user-1");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const fs::path file = seed_file("user-1");
  const std::string seed = read_file(file);
  // The file is the bare 32-byte seed, with no encoding and no trailing newline.
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"proof.seed"});
  EXPECT_EQ(std::string(first->seed.begin(), first->seed.end()), seed);
  // 32 bytes are 256 bits, and base64 carries 6 bits per character, so the unpadded text has 43
  // characters. With padding it would have 44.
  EXPECT_EQ(first->public_key_text.size(), 43u);
  EXPECT_EQ(vorlith_core::base64::decode_url(first->public_key_text),
            std::string(first->public_key.begin(), first->public_key.end()));

  auto second = regional::load_or_create_proof_seed(layout(), "user-1");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->public_key_text, first->public_key_text);
  EXPECT_EQ(read_file(file), seed);

  // Another subject has a seed of its own.
  auto other = regional::load_or_create_proof_seed(layout(), "user-2");
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_NE(other->public_key_text, first->public_key_text);
}

// A known-answer test. Planting the seed before the call forces the load path, and the published
// key pair then shows that the file content is used directly as the Ed25519 secret key, not hashed
// or converted first.
TEST_F(RegionalProofSeedTest, DerivesTheEd25519KeyWhosePrivateKeyIsTheSeed) {
  write_file(seed_file("user-1"), from_hex(kRfcSecret));
  auto key = regional::load_or_create_proof_seed(layout(), "user-1");
  ASSERT_TRUE(key.has_value()) << key.error().display();
  EXPECT_EQ(std::string(key->public_key.begin(), key->public_key.end()), from_hex(kRfcPublic));
  EXPECT_EQ(key->public_key_text, vorlith_core::base64::encode_url(from_hex(kRfcPublic)));
}

// The lengths sit just beside the valid 32, plus an empty file, which must count as a damaged seed
// and not as a missing one. Replacing a bad seed would quietly change the subject's key, so the
// content is compared again after the refusal.
TEST_F(RegionalProofSeedTest, SeedOfAnotherLengthIsRefusedAndLeftAsItIs) {
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    const std::string content(length, 'k');
    write_file(seed_file("user-1"), content);
    auto key = regional::load_or_create_proof_seed(layout(), "user-1");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), regional::unavailable_error());
    EXPECT_EQ(read_file(seed_file("user-1")), content);
  }
}

// The link points to a seed that would load if it were a plain file, so only the link itself can
// cause the refusal. The last two checks show that the link was neither replaced nor written
// through.
TEST_F(RegionalProofSeedTest, SymbolicLinkAtTheSeedIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere.seed";
  write_file(elsewhere, from_hex(kRfcSecret));
  fs::create_directories(seed_file("user-1").parent_path());
  fs::create_symlink(elsewhere, seed_file("user-1"));

  auto key = regional::load_or_create_proof_seed(layout(), "user-1");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), regional::unavailable_error());
  EXPECT_TRUE(fs::is_symlink(seed_file("user-1")));
  EXPECT_EQ(read_file(elsewhere), from_hex(kRfcSecret));
}

// Both threads may find no seed and try to create one. Whichever wins, both must return the seed
// that ended up on disk, since a turn holding another key would sign proofs that nobody can match
// to the stored seed.
TEST_F(RegionalProofSeedTest, TwoTurnsStartingTogetherShareOneSeed) {
  // The latch counts two arrivals and releases both threads together, which makes their calls
  // likely to overlap.
  std::latch start(2);
  std::expected<regional::ProofKey, vorlith_providers::ProviderError> keys[2];
  {
    // The vector is destroyed at the end of this block, and jthread joins on destruction. Both
    // results are therefore complete before they are read below, without further locking.
    std::vector<std::jthread> turns;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable changes while the thread may
      // still be starting. Each thread writes only its own element of keys, so the two do not
      // race.
      turns.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[i] = regional::load_or_create_proof_seed(layout(), "user-1");
      });
    }
  }
  ASSERT_TRUE(keys[0].has_value()) << keys[0].error().display();
  ASSERT_TRUE(keys[1].has_value()) << keys[1].error().display();
  EXPECT_EQ(keys[0]->public_key_text, keys[1]->public_key_text);
  const std::string seed = read_file(seed_file("user-1"));
  EXPECT_EQ(std::string(keys[0]->seed.begin(), keys[0]->seed.end()), seed);
  // The thread that lost must also clean up: the directory may hold the seed and nothing else.
  EXPECT_EQ(names_in(seed_file("user-1").parent_path()), std::set<std::string>{"proof.seed"});
}

// ------------------------------------------------------------ request proofs

class RegionalProofTest : public ::testing::Test {
 protected:
  // Starts from the RFC secret instead of a random seed, so the tests can compare with a fixed
  // public key. A fatal failure here makes gtest skip the test body, so no test runs with an unset
  // key_.
  void SetUp() override {
    write_file(dir_.path() / regional::proof_seed_path("user-1"), from_hex(kRfcSecret));
    auto loaded = regional::load_or_create_proof_seed(ProfileLayout::primary(dir_.path()), "user-1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    key_ = *loaded;
  }

  // Members are built in this order and destroyed in reverse, so the proxy guard is in place
  // before the cloud starts and outlasts it. gtest makes a new fixture for each test, so every
  // test has its own FakeCloud.
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  FakeCloud cloud_;
  TempDir dir_;
  regional::ProofKey key_;
};

TEST_F(RegionalProofTest, TranscriptIsTheCompactEightElementArray) {
  const std::string grant_hash = regional::sha256_hex("grant-text");
  EXPECT_EQ(regional::proof_transcript("exchange", grant_hash, "", "0c0d-nonce", 1'765'000'000),
            R"(["vorlith-regional-test-lbl","vorlith","cn","exchange",")" + grant_hash +
                R"(","","0c0d-nonce",1765000000])");
  // Standard escaping: quotes, reverse solidus and controls.
  EXPECT_EQ(regional::proof_transcript("POST:/v1/messages", "a\"b\\c", "h\n", std::string_view("n\x01\0", 3), 0),
            R"(["vorlith-regional-test-lbl","vorlith","cn","POST:/v1/messages","a\"b\\c","h\n","n\u0001\u0000",0])");
}

TEST_F(RegionalProofTest, SignedProofVerifiesOverItsTranscript) {
  const std::string body_hash = regional::sha256_hex(R"({"bodyBytes":2})");
  // The signing call reads the clock itself, so the exact time cannot be predicted. Reading it
  // before and after gives bounds that hold even when the second changes in between.
  const std::uint64_t before = regional::unix_now();
  regional::RequestProof proof =
      regional::sign_request_proof(key_, "POST:/v1/regional/runs/admit", "grant-7", body_hash, "run-1");
  const std::uint64_t after = regional::unix_now();

  EXPECT_GE(proof.issued_at, before);
  EXPECT_LE(proof.issued_at, after);
  EXPECT_EQ(proof.nonce, "run-1");
  EXPECT_EQ(proof.public_key, vorlith_core::base64::encode_url(from_hex(kRfcPublic)));
  auto signature = vorlith_core::base64::decode_url(proof.signature);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), 64u);
  // Rebuilds the transcript from the inputs and the proof's own issued_at. Using a fresh clock
  // reading could differ by a second and make a good signature fail.
  const std::string transcript =
      regional::proof_transcript("POST:/v1/regional/runs/admit", "grant-7", body_hash, "run-1", proof.issued_at);
  EXPECT_TRUE(ed25519_verifies(from_hex(kRfcPublic), transcript, *signature));
  // One added blank must break the signature. This also shows that the verifying helper does not
  // simply accept whatever it is given.
  EXPECT_FALSE(ed25519_verifies(from_hex(kRfcPublic), transcript + " ", *signature));

  // The members appear in alphabetical order, which is how nlohmann::json stores object keys by
  // default.
  EXPECT_EQ(vorlith_core::json::dump_compact(proof.to_json()),
            R"({"issuedAt":)" + std::to_string(proof.issued_at) + R"(,"nonce":"run-1","publicKey":")" +
                proof.public_key + R"(","signature":")" + proof.signature + R"("})");
}

// ------------------------------------------------------------ server tokens

struct TokenCase {
  std::string name;
  // Builds the token from the cloud and the verification time.
  std::function<std::string(const FakeCloud&, std::uint64_t now)> token;
  // The kind and issuer are what the verifier is told to expect, and can differ from what the
  // token says. The defaults describe a bootstrap token from cn, and accepted starts as false, so
  // a refused case needs only a name and a token.
  std::string kind = "bootstrap";
  Region issuer = Region::cn;
  bool accepted = false;
};

// Replaces just the two times in the base claims, so a case that changes one more thing differs
// from a valid token in that thing alone.
nlohmann::json claims_at(std::string_view kind, Region issuer, std::uint64_t iat, std::uint64_t exp) {
  nlohmann::json claims = FakeCloud::base_claims(kind, issuer, "user-1");
  claims["iat"] = iat;
  claims["exp"] = exp;
  return claims;
}

// A valid bootstrap token of exactly `size` bytes, padded in its claims
// (and its header, for the lengths base64 cannot reach from the claims).
std::string token_of_size(const FakeCloud& cloud, std::uint64_t now, std::size_t size) {
  // Unpadded base64 never has a length of 4n + 1: 3, 4 and 5 bytes give 4, 6 and 7 characters.
  // Some totals are thus out of reach by padding the claims alone, and lengthening the header
  // shifts the total. For 8192 the inner search starts at 8192 * 3 / 4 - 600 = 5544. A size below
  // 800 would wrap that subtraction, skip the inner loop and end in the throw.
  for (std::size_t header_pad = 0; header_pad < 4; ++header_pad) {
    // The claims without the pad take well under 600 bytes.
    for (std::size_t pad = size * 3 / 4 - 600; pad < size; ++pad) {
      nlohmann::json claims = claims_at("bootstrap", Region::cn, now, now + 60);
      claims["pad"] = std::string(pad, 'p');
      std::string token = cloud.mint(Region::cn, claims, {{"x", std::string(header_pad, 'h')}});
      if (token.size() == size) return token;
      // A longer pad never shortens the token, so once it is too long the rest of this inner loop
      // cannot fit, and the next header pad is tried.
      if (token.size() > size) break;
    }
  }
  throw std::runtime_error("no token of that size");
}

TEST_F(RegionalProofTest, ServerTokenChecks) {
  // One reading serves both as minting time and as verification time. The offsets in the table are
  // therefore exact to the second, however long the loop takes.
  const std::uint64_t now = regional::unix_now();
  auto claims = [](std::string_view kind, Region issuer, std::uint64_t iat, std::uint64_t exp) {
    return claims_at(kind, issuer, iat, exp);
  };
  // Changes or removes one claim of an otherwise valid bootstrap token. The key and value are
  // captured by copy because these parameters are gone when the returned function runs.
  auto with = [&](std::string key, nlohmann::json value) {
    return [&, key, value](const FakeCloud& cloud, std::uint64_t at) {
      nlohmann::json c = claims("bootstrap", Region::cn, at, at + 60);
      // A discarded value serves as the mark for removal, which leaves JSON null free to be used
      // as a real claim value.
      if (value.is_discarded()) c.erase(key);
      else c[key] = value;
      return cloud.mint(Region::cn, c);
    };
  };
  // Leaves the claims valid and overrides header members only, so a refusal must come from the
  // header check.
  auto header = [&](nlohmann::json overrides) {
    return [&, overrides](const FakeCloud& cloud, std::uint64_t at) {
      return cloud.mint(Region::cn, claims("bootstrap", Region::cn, at, at + 60), overrides);
    };
  };
  // The offsets are signed while the time is unsigned; adding -100 wraps modulo 2^64 and still
  // gives the time 100 seconds earlier. The cases pin both edges: times(-100, 200) lives 300
  // seconds and passes, times(-101, 200) lives 301 and fails; an iat 5 seconds ahead passes, 6
  // fails. An exp equal to the verification time already counts as expired.
  auto times = [&](std::int64_t iat_offset, std::int64_t exp_offset) {
    return [&, iat_offset, exp_offset](const FakeCloud& cloud, std::uint64_t at) {
      return cloud.mint(Region::cn, claims("bootstrap", Region::cn, at + iat_offset, at + exp_offset));
    };
  };
  const nlohmann::json removed = nlohmann::json(nlohmann::json::value_t::discarded);

  const std::vector<TokenCase> cases{
      {"bootstrap from cn", times(0, 60), "bootstrap", Region::cn, true},
      {"handoff from global",
       [&](const FakeCloud& cloud, std::uint64_t at) {
         return cloud.mint(Region::global, claims("handoff", Region::global, at, at + 60));
       },
       "handoff", Region::global, true},
      {"four segments", [&](const FakeCloud& cloud, std::uint64_t at) { return times(0, 60)(cloud, at) + ".e30"; }},
      {"two segments",
       [&](const FakeCloud& cloud, std::uint64_t at) {
         // Cuts at the last dot, leaving the header and claims without a signature segment.
         std::string token = times(0, 60)(cloud, at);
         return token.substr(0, token.rfind('.'));
       }},
      {"8192 bytes", [](const FakeCloud& cloud, std::uint64_t at) { return token_of_size(cloud, at, 8192); },
       "bootstrap", Region::cn, true},
      {"8193 bytes", [](const FakeCloud& cloud, std::uint64_t at) { return token_of_size(cloud, at, 8193); }},
      {"kid names the global anchor for kind bootstrap",
       [&](const FakeCloud& cloud, std::uint64_t at) {
         // The claims are what a cn bootstrap token should carry, but the token is minted with the
         // global key. A known key is not enough: it must be the one that belongs to the expected
         // kind and region.
         return cloud.mint(Region::global, claims("bootstrap", Region::cn, at, at + 60));
       }},
      {"bootstrap expected from the global region",
       [&](const FakeCloud& cloud, std::uint64_t at) {
         // Here token and expectation agree on global, and it is still refused, while a handoff
         // token from global is accepted above. The kind thus limits which region may issue it.
         return cloud.mint(Region::global, claims("bootstrap", Region::global, at, at + 60));
       },
       "bootstrap", Region::global},
      {"unknown kid", header({{"kid", "test-cn-2"}})},
      {"kid not a string", header({{"kid", 7}})},
      {"alg with a trailing blank", header({{"alg", "EdDSA "}})},
      {"alg null", header({{"alg", nullptr}})},
      {"typ differing in case", header({{"typ", "Vorlith-Regional-V1"}})},
      {"signed by the other region's key",
       [&](const FakeCloud& cloud, std::uint64_t at) {
         // Keeps the header and claims of a good cn token and takes only the signature from the
         // global key. The kid still names the cn key, so the refusal has to come from checking
         // the signature.
         std::string good = times(0, 60)(cloud, at);
         std::string other = cloud.mint(Region::global, claims("bootstrap", Region::cn, at, at + 60),
                                        {{"kid", cloud.key(Region::cn).kid()}});
         return good.substr(0, good.rfind('.')) + other.substr(other.rfind('.'));
       }},
      {"payload changed after signing",
       [&](const FakeCloud& cloud, std::uint64_t at) {
         std::string good = times(0, 60)(cloud, at);
         std::string other = times(0, 61)(cloud, at);
         // Swaps the middle segment between two tokens that expire one second apart. The slice
         // from other starts with its first dot and good.substr(b) starts with the last one, so
         // the result still has three segments and only its signature is wrong.
         std::size_t a = good.find('.'), b = good.rfind('.');
         std::size_t oa = other.find('.'), ob = other.rfind('.');
         return good.substr(0, a) + other.substr(oa, ob - oa) + good.substr(b);
       }},
      {"iat = exp - 300", times(-100, 200), "bootstrap", Region::cn, true},
      {"iat = exp - 301", times(-101, 200)},
      {"iat 5 s in the future", times(5, 60), "bootstrap", Region::cn, true},
      {"iat 6 s in the future", times(6, 60)},
      {"iat equal to exp", times(0, 0)},
      {"expired now", times(-60, 0)},
      {"iat a float", with("iat", static_cast<double>(now))},
      {"iat negative", with("iat", -1)},
      {"exp missing", with("exp", removed)},
      {"wrong app", with("app", "vorlith-dev")},
      {"wrong kind", with("kind", "handoff")},
      {"wrong iss", with("iss", "vorlith-regional:global")},
      {"wrong aud", with("aud", "vorlith:global")},
      {"sub missing", with("sub", removed)},
      {"sub not a string", with("sub", 1)},
  };
  // The anchors are loaded once and passed to each verification, so the cases differ only in their
  // token and expectations.
  const auto anchors = regional::trust_anchors();
  ASSERT_TRUE(anchors.has_value()) << anchors.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token(cloud_, now);
    auto verified = regional::verify_server_token(token, c.kind, c.issuer, *anchors, now);
    if (c.accepted) {
      ASSERT_TRUE(verified.has_value()) << verified.error().display();
      EXPECT_EQ(verified->at("sub"), "user-1");
      EXPECT_EQ(verified->at("kind"), c.kind);
    } else {
      ASSERT_FALSE(verified.has_value());
      // The refusals all give the same error, so it does not tell which check failed. The trace
      // above names the case instead.
      EXPECT_EQ(verified.error(), regional::unavailable_error());
    }
  }
}

// ------------------------------------------------------------ regional API calls

TEST_F(RegionalProofTest, GetCarriesBearerAndProofHeaders) {
  // The signed action names the method and path of the request made next, and the body hash is
  // that of an empty string, as a GET sends no body.
  const regional::RequestProof proof =
      regional::sign_request_proof(key_, "GET:/v1/regional/runs/run-1", "run-1", regional::sha256_hex(""), "n-1");
  // The missing body is what selects GET, despite the function's name; with a body the call
  // becomes a POST, as in the next test.
  auto answer = regional::post_with_proof({Region::cn, "/v1/regional/runs/run-1", "lifecycle-1", std::nullopt, proof});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, nlohmann::json({{"state", "completed"}}));

  auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& seen = calls[0].request;
  EXPECT_EQ(calls[0].server, "cn");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/regional/runs/run-1");
  EXPECT_EQ(seen.header("authorization"), "Bearer lifecycle-1");
  // Without a body there must be no content type either.
  EXPECT_EQ(seen.header("content-type"), std::nullopt);
  EXPECT_EQ(seen.body, "");
  auto header = seen.header("x-vorlith-regional-proof");
  ASSERT_TRUE(header.has_value());
  // The header holds the proof's compact JSON in base64url, which keeps quotes and braces out of
  // the header value.
  EXPECT_EQ(vorlith_core::base64::decode_url(*header), vorlith_core::json::dump_compact(proof.to_json()));

  // The route hint is the one path outside /v1/; without bearer or proof
  // neither header is sent.
  auto hint = regional::post_with_proof({Region::cn, "/_cn/route-hint", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(hint.has_value()) << hint.error().display();
  EXPECT_EQ(hint->at("serviceRegion"), "cn");
  // The list now also holds the first request, so the newest call is taken from the end.
  auto hint_request = cloud_.calls().back().request;
  EXPECT_EQ(hint_request.method, "GET");
  EXPECT_EQ(hint_request.header("authorization"), std::nullopt);
  EXPECT_EQ(hint_request.header("x-vorlith-regional-proof"), std::nullopt);
}

TEST_F(RegionalProofTest, PostSendsTheBodyAsCompactJson) {
  // Answers 201 rather than 200, so the test also shows that another success status is accepted.
  cloud_.route("global", "POST /v1/regional/handoff",
               [](auto& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 201, {{"grant", "g"}}); });
  // The members are given out of alphabetical order on purpose: the body checked below has them
  // sorted, with é sent as plain UTF-8 and only the quotes escaped.
  nlohmann::json body = {{"targetRegion", "cn"}, {"amountMilli", 5000}, {"note", "é \"q\""}};
  auto answer =
      regional::post_with_proof({Region::global, "/v1/regional/handoff", "account-token", body, std::nullopt});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, nlohmann::json({{"grant", "g"}}));

  auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].server, "global");
  const auto& seen = calls[0].request;
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer account-token");
  EXPECT_EQ(seen.header("x-vorlith-regional-proof"), std::nullopt);
  EXPECT_EQ(seen.body, R"({"amountMilli":5000,"note":"é \"q\"","targetRegion":"cn"})");
}

TEST_F(RegionalProofTest, AnswersOutsideTheContractAreRefused) {
  // 65,534 letters and two quotes make 65,536 bytes, exactly the limit. One blank appended gives
  // 65,537 bytes that are still valid JSON, so only the size can cause that refusal.
  const std::string largest = "\"" + std::string(65'534, 'a') + "\"";
  struct AnswerCase {
    std::string name;
    std::function<void(vorlith_testkit::http::Exchange&)> answer;
    bool accepted;
  };
  const std::vector<AnswerCase> cases{
      {"201 with JSON", [](auto& ex) { ex.respond(201, "application/json", R"({"ok":true})"); }, true},
      {"65,536-byte body", [&](auto& ex) { ex.respond(200, "application/json", largest); }, true},
      {"65,537-byte body", [&](auto& ex) { ex.respond(200, "application/json", largest + " "); }, false},
      {"204 with no body", [](auto& ex) { ex.respond(204, "application/json", ""); }, false},
      {"not JSON", [](auto& ex) { ex.respond(200, "text/plain", "ok"); }, false},
      {"JSON with trailing text", [](auto& ex) { ex.respond(200, "application/json", "{} x"); }, false},
      {"500 with JSON", [](auto& ex) { ex.respond(500, "application/json", R"({"ok":true})"); }, false},
      {"300 with JSON", [](auto& ex) { ex.respond(300, "application/json", R"({"ok":true})"); }, false},
      {"redirect to the global origin",
       [&](auto& ex) {
         ex.respond(307, "application/json", "{}", {{"Location", cloud_.global_origin() + "/v1/regional/admit"}});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the answer for this pass. The handler holds c by reference, which works because the
    // request finishes within the same pass.
    cloud_.route("cn", "POST /v1/regional/runs/admit", [&](auto& ex, const FakeCloud::Call&) { c.answer(ex); });
    // An empty object still counts as a body, so the request is a POST and reaches the handler
    // registered for that method.
    auto answer =
        regional::post_with_proof({Region::cn, "/v1/regional/runs/admit", "access-1", nlohmann::json::object(),
                                   regional::sign_request_proof(key_, "POST:/v1/regional/runs/admit", "g", "", "r")});
    if (c.accepted) {
      EXPECT_TRUE(answer.has_value()) << answer.error().display();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), regional::unavailable_error());
    }
  }
  // The redirect was not followed: no credential reached the other origin.
  EXPECT_EQ(cloud_.global_server().connection_count(), 0u);
}

// Allowed are paths that start with exactly /v1/ and the route hint as an exact match. So /v1
// without its slash, a capital V, and a route hint with a query or an extra slash fail. Dot
// segments fail even where the result would stay below /v1/, as in /v1/./regional, because a path
// like /v1/../v2 passes a plain prefix test yet leaves the API.
TEST_F(RegionalProofTest, PathsOutsideTheRegionalApiFailBeforeAnyConnection) {
  for (std::string path : {"/v2/regional/runs/admit", "/_cn/route-hint/", "/v1", "v1/regional/bootstrap",
                           "/_cn/route-hint?x=1", "", "/V1/regional/bootstrap", "/v1/../v2/regional/runs",
                           "/v1/regional/runs/../../../v2", "/v1/./regional", "/v1/regional/.."}) {
    SCOPED_TRACE(path);
    for (Region region : {Region::cn, Region::global}) {
      auto answer = regional::post_with_proof({region, path, "account-token", std::nullopt, std::nullopt});
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), regional::unavailable_error());
    }
  }
  // The error alone could also come from a refused request. Zero connections on both servers show
  // that the path was checked first, before the bearer could be sent.
  EXPECT_EQ(cloud_.cn_server().connection_count(), 0u);
  EXPECT_EQ(cloud_.global_server().connection_count(), 0u);
}

TEST_F(RegionalProofTest, UnreachableOriginFails) {
  // Copies the deployment in force and changes only the cn origin, leaving its other settings as
  // they were.
  vorlith_cloud_session::CloudDeployment unreachable = vorlith_cloud_session::deployment();
  {
    // A port that was just free and is closed again.
    vorlith_testkit::http::LoopbackServer closed([](auto&) {});
    unreachable.cn_origin = closed.origin();
  }
  // Runs after the block has ended, when the server is gone and only its origin text remains, so
  // connecting finds no listener.
  vorlith_cloud_session::test_seams::set_deployment(unreachable);
  auto answer = regional::post_with_proof({Region::cn, "/_cn/route-hint", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), regional::unavailable_error());
}

}  // namespace
