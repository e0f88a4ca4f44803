/*
 * Tests the two checks for a downloaded depot: its SHA-256 digest against the MAC in its context,
 * and its signatures against the configured application key. Both throw on failure, so outcome()
 * turns a call into text, which tables of cases can compare. The recording handler keeps what was
 * reported, since a failed check is reported and thrown while malformed hex is only thrown. The
 * signature fixture holds a key pair, a random depot and a good signature, and takes a new handler
 * for each check, so reported() covers the last call only.
 */
#include "validators/depot_validators.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "support/log_capture.h"

namespace kelv::pipeline {
namespace {

using kelv::protocol::updates::Depot;
using kelv::protocol::updates::Depot_DownloadContext;
using testing::quote;
using testing::run;
using testing::sha256sum;

struct report {
  std::string tag;
  // Kept unexpanded next to the finished text, so that a test can see whether a message was passed
  // as an argument or used as the format itself.
  std::string format;
  std::string text;
};

class recording_handler : public ireporting_handler {
 public:
  void report_info(const char* tag, const char* format, ...) override {
    va_list arguments;
    // A va_list can only be started in the function that has the ellipsis, so both methods do this
    // themselves and share the rest in record().
    va_start(arguments, format);
    record(tag, format, arguments);
    va_end(arguments);
  }
  void report_error(const char* tag, const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    record(tag, format, arguments);
    va_end(arguments);
  }
  std::vector<report> reports;

 private:
  void record(const char* tag, const char* format, va_list arguments) {
    char text[1024];
    // Text beyond 1023 characters is cut off here, and the terminating zero is always written.
    std::vsnprintf(text, sizeof text, format, arguments);
    reports.push_back({tag, format, text});
  }
};

// Only the two keys vary between tests. The handler inside the configuration is an empty weak_ptr,
// so the recorded reports come through the handler passed to the check.
std::shared_ptr<pipeline_configuration> configuration(const std::string& current_key,
                                                      const std::string& next_key = "") {
  return std::make_shared<pipeline_configuration>(
      "/nonexistent", "pilvex3", "host", "public", "", "13.0", current_key, next_key,
      std::vector<std::string>{}, pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>(),
      false, nullptr);
}

Depot_DownloadContext context(const std::string& path, const std::string& mac = "",
                              const std::vector<std::string>& signatures = {},
                              Depot::Usage usage = Depot::NEXT) {
  Depot_DownloadContext result;
  // The "%s" in the name would be expanded if a message holding it were ever used as a format
  // string.
  result.set_depot_name("50%s");
  result.set_downloaded_temp_file_path(path);
  result.set_mac(mac);
  result.set_usage(usage);
  // A recognisable text that the log test searches for and must not find.
  result.set_key("secret key text");
  for (const auto& signature : signatures) {
    result.mutable_signatures()->add_signatures()->set_signature(signature);
  }
  return result;
}

// The exception's text of `check`, or "passed".
template <typename Check>
std::string outcome(Check check) {
  // Only std::runtime_error and types derived from it become text. Any other exception leaves this
  // function and fails the test.
  try {
    check();
    return "passed";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DepotValidators, CheckMacComparesTheFileDigest) {
  kelv::testing::scratch_dir dir;
  const std::string depot = dir / "depot";
  // One byte more than 1 MiB, so that reading in power-of-two blocks up to that size leaves a last
  // block of a single byte.
  ASSERT_EQ(run("head -c 1048577 /dev/urandom > " + quote(depot)), 0);
  const std::string mac = sha256sum(depot);
  const std::string mismatch = "SHA of depot does not match its MAC - Depot: 50%s";
  struct {
    const char* what;
    // A missing file together with an empty MAC has to end as a mismatch, not as two empty values
    // that compare equal.
    std::string path;
    std::string mac;
    std::string expected;
    // A mismatch is reported and thrown, while a MAC that cannot be decoded is thrown without a
    // report. The "63 digits" case drops one of the 64 digits to get an odd count.
    bool reported;
  } cases[] = {
      {"lower case", depot, mac, "passed", false},
      {"upper case", depot, upper(mac), "passed", false},
      {"other digest", depot, sha256sum("/dev/null"), mismatch, true},
      {"missing file, empty mac", dir / "missing", "", mismatch, true},
      {"63 digits", depot, mac.substr(1), "hex_string has an odd number of digits!", false},
      {"not hex", depot, "zz" + mac.substr(2), "Not a hexadecimal digit!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handler = std::make_shared<recording_handler>();
    EXPECT_EQ(outcome([&] { depot_validators::check_mac(context(c.path, c.mac), handler); }),
              c.expected);
    // Fatal on purpose, since the lines below read the first report.
    ASSERT_EQ(handler->reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(handler->reports[0].tag, "depot_validators");
      EXPECT_EQ(handler->reports[0].format, "%s");
      EXPECT_EQ(handler->reports[0].text, mismatch);
    }
    // Without a handler the outcome is the same.
    EXPECT_EQ(outcome([&] { depot_validators::check_mac(context(c.path, c.mac), nullptr); }),
              c.expected);
  }
}

TEST(DepotValidators, CheckMacLogsTheContextWithoutItsKey) {
  kelv::testing::scratch_dir dir;
  testing::write_file(dir / "depot", "depot");
  kelv::testing::log_capture log;
  depot_validators::check_mac(context(dir / "depot", sha256sum(dir / "depot")), nullptr);
  const std::string text = log.take();
  EXPECT_NE(text.find("trace|Depot(" + (dir / "depot") + ") Digest: " + sha256sum(dir / "depot")),
            std::string::npos);
  // Shows that the context was logged at all. Without it the two absences checked below would hold
  // for an empty log as well.
  EXPECT_NE(text.find("\"depotName\": \"50%s\""), std::string::npos) << text;
  EXPECT_EQ(text.find("secret key text"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"iv\""), std::string::npos) << text;
}

class SignatureCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    depot = keys.dir / "depot";
    ASSERT_EQ(run("head -c 200000 /dev/urandom > " + quote(depot)), 0);
    good = keys.sign(depot);
    // The signature is hex text, so 512 digits stand for 256 bytes.
    ASSERT_EQ(good.size(), 512u);
  }
  std::string check(const std::vector<std::string>& signatures, Depot::Usage usage = Depot::NEXT,
                    std::shared_ptr<pipeline_configuration> config = nullptr) {
    // Null stands for the usual configuration, with the test key as the current one. A missing
    // configuration therefore cannot be tested through this helper.
    if (!config) config = configuration(keys.public_pem());
    handler = std::make_shared<recording_handler>();
    return outcome([&] {
      depot_validators::check_signature(config, context(depot, "", signatures, usage), handler);
    });
  }
  std::string reported() const {
    std::string text;
    for (const auto& r : handler->reports) text += r.tag + "|" + r.format + "|" + r.text + "\n";
    return text;
  }

  testing::key_pair keys;
  std::string depot;
  std::string good;
  std::shared_ptr<recording_handler> handler;
};

TEST_F(SignatureCheck, PassesWithASignatureOverTheDigest) {
  EXPECT_EQ(check({good}, Depot::CURRENT), "passed");
  EXPECT_EQ(check({upper(good)}, Depot::NEXT), "passed");
  const std::string piped = keys.dir / "piped.sig";
  // What gets signed is the digest, not the file. The first command writes the 32 raw digest
  // bytes, and the second hashes those bytes again and signs the result.
  ASSERT_EQ(run("openssl dgst -sha256 -binary " + quote(depot) + " | openssl dgst -sha256 -sign " +
                quote(keys.private_key()) + " -out " + quote(piped)),
            0);
  EXPECT_EQ(check({testing::hex_of_file(piped)}), "passed");
  EXPECT_EQ(reported(), "");
}

TEST_F(SignatureCheck, TriesEverySignatureAgainstOneDigest) {
  // Made with the right key but over the file's bytes instead of its digest, so it cannot match.
  const std::string other = keys.sign_bytes(depot);
  kelv::testing::log_capture log;
  // The good signature comes last, after a wrong one and one cut to 50 bytes, so all three have to
  // be tried before the check passes.
  EXPECT_EQ(check({other, other.substr(0, 100), good}), "passed");
  const std::string text = log.take();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("info|Verifying depot capsule: " + depot), 3u);
  EXPECT_EQ(count("Calc Digest: Initialized"), 1u) << "the file is read once";
  EXPECT_EQ(count("Signature successfully verified"), 1u);
}

TEST_F(SignatureCheck, BothChecksTakeOneDigestReadOnce) {
  const auto read = context(depot, sha256sum(depot), {good});
  const std::string digest = depot_validators::capsule_digest(read);
  // SHA-256 gives 32 raw bytes. The test stops here if the size is wrong, because the first byte
  // is changed below.
  ASSERT_EQ(digest.size(), 32u);
  std::string other = digest;
  // Flips a single bit, the smallest difference that both checks have to notice.
  other[0] = static_cast<char>(other[0] ^ 1);
  // The file is gone: only the digest handed in can make a check pass.
  ASSERT_EQ(run("rm " + quote(depot)), 0);
  const auto config = configuration(keys.public_pem());
  auto both = [&](const std::string& given) {
    return outcome([&] { depot_validators::check_mac(read, given, nullptr); }) + " / " +
           outcome([&] { depot_validators::check_signature(config, read, given, nullptr); });
  };
  kelv::testing::log_capture log;
  EXPECT_EQ(both(digest), "passed / passed");
  EXPECT_EQ(both(other),
            "SHA of depot does not match its MAC - Depot: 50%s / Depot file does not match any of "
            "its signatures");
  EXPECT_EQ(log.take().find("Calc Digest: Initialized"), std::string::npos) << "no file read";
}

TEST_F(SignatureCheck, FailsAndReports) {
  const std::string no_match = "Depot file does not match any of its signatures";
  const std::string invalid_key = "Invalid application key";
  struct {
    const char* what;
    // A signature that does not match is passed over for the next one, but one that is not hex
    // ends the check: "zz" fails although a good signature follows it.
    std::vector<std::string> signatures;
    Depot::Usage usage;
    // Null selects the fixture's own key. With only the next key set, the check fails even for
    // usage NEXT, so the current key is the one used for both usages.
    std::shared_ptr<pipeline_configuration> config;
    std::string expected;
    bool reported;
  } cases[] = {
      {"over the bytes", {keys.sign_bytes(depot)}, Depot::NEXT, nullptr, no_match, true},
      {"empty signature", {""}, Depot::NEXT, nullptr, no_match, true},
      {"no signatures", {}, Depot::NEXT, nullptr, "No signatures found for depot", true},
      {"invalid usage", {good}, Depot::INVALID_USAGE, nullptr, invalid_key, true},
      {"empty key", {good}, Depot::NEXT, configuration(""), invalid_key, true},
      {"only the next key",
       {good},
       Depot::NEXT,
       configuration("", keys.public_pem()),
       invalid_key,
       true},
      {"garbage key", {good}, Depot::CURRENT, configuration("not a key"), invalid_key, true},
      {"not hex", {"zz", good}, Depot::NEXT, nullptr, "Not a hexadecimal digit!", false},
      {"odd digits",
       {good.substr(1)},
       Depot::NEXT,
       nullptr,
       "hex_string has an odd number of digits!",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.signatures, c.usage, c.config), c.expected);
    EXPECT_EQ(reported(), c.reported ? "depot_validators|%s|" + c.expected + "\n" : "");
  }
  // Another file than the one signed.
  testing::write_file(depot, "swapped");
  // The signature was good for the earlier content, so only the changed file can make it fail.
  EXPECT_EQ(check({good}), no_match);
}

TEST(DepotValidators, NoConfigurationMeansNoKey) {
  kelv::testing::scratch_dir dir;
  testing::write_file(dir / "depot", "x");
  // Calls the validator directly, since the fixture's helper would replace the null configuration.
  // "00" is valid hex, so the failure comes from the absent key.
  EXPECT_EQ(outcome([&] {
              depot_validators::check_signature(nullptr, context(dir / "depot", "", {"00"}),
                                                nullptr);
            }),
            "Invalid application key");
}

}  // namespace
}  // namespace kelv::pipeline
