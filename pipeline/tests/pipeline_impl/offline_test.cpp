// The offline load (folder and local archive), the local signature check, hex decoding, and the
// promotion of a build with the clean-up of other builds' folders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "offline_fixture.h"
#include "support/thrown.h"
#include "utils/string.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::testing::read_file;
using kelv::testing::shell;
using kelv::testing::write_file;
using updates::Depot_State_INVALID;
using updates::Depot_State_PRESENT;
using updates::Depot_State_VERIFIED;

// The load tests forge a build, unpack its archive, in some cases damage the unpacked folder, and
// let an engine load it into the store. They judge the outcome by the states the recorder
// collected, the engine's status and log, the requests the server saw and the files left in the
// store. The source trees must exist before forge() runs, and damage belongs between unpacking and
// loading. The promotion tests go one step further: they make a loaded build the current one and
// look at current.json, next.json, the feature cache and the depot folders.
constexpr int kUnpacking = updates::Status_State_UPDATE_UNPACKING;
// These are ints because the recorder returns its states as std::vector<int>. The tests mostly
// compare whole vectors, so an extra, missing or reordered state fails them.
constexpr int kDownloading = updates::Status_State_UPDATE_DOWNLOADING;
constexpr int kReady = updates::Status_State_UPDATE_READY;
constexpr int kError = updates::Status_State_UPDATER_ERROR;

// Signature texts as the local check decodes them: either case, and the load's own texts for an
// odd length and for a character that is no hexadecimal digit.
TEST_F(offline_test, LocalSignatureCheckDecodesHexOfEitherCaseAndNamesBadText) {
  make_sources({"A"});
  const auto build = forge("1002", {"A"});
  const std::string capsule = build.capsule("A");
  const std::string good = build.document["depots"][0]["signatures"]["signatures"][0]["signature"];
  // Wraps one text as the only signature of a list, so the result or the exception comes from that
  // text alone.
  const auto check = [&](const std::string& text) {
    updates::Signatures list;
    list.add_signatures()->set_signature(text);
    return pipeline_impl::verify_depot_signature_locally(key.public_pem(),
                                                         boost::filesystem::path(capsule), list);
  };
  // Upper and lower case must decode to the same bytes: "ab" and "AB" are both 0xAB.
  EXPECT_TRUE(check(utils::string::ToUpperCopy(good)));
  EXPECT_FALSE(check(""));
  // Text that decodes but is no signature of the capsule gives false instead of throwing; "00" is
  // a single zero byte.
  EXPECT_FALSE(check("00"));
  EXPECT_EQ(kelv::testing::thrown_text([&] { check("abc"); }),
            "hex_string has an odd number of digits!");
  // All four have an even length, so they pass the length check and fail on a character. "0g"
  // fails on its second one, " 1" shows that blanks are not skipped, and "0x" that no prefix is
  // accepted.
  for (const char* bad : {"zz", "0g", " 1", "0x"}) {
    EXPECT_EQ(kelv::testing::thrown_text([&] { check(bad); }), "not a hexadecimal digit!") << bad;
  }
}

// A zipped forge folder unpacked by unzip and loaded without key refresh: every depot verified,
// cached under its digest and unpacked; the folder and the temporary folder end empty; nothing is
// asked of the server. Loaded again over the installed build, the same build skips downloading.
TEST_F(offline_test, LoadedBuildIsReadyCachedAndUnpacked) {
  make_sources({"A", "B", "C"});
  const auto build = forge("1002", {"A", "B", "C"}, "--required A --depends B C");
  auto engine = offline_engine();
  const std::string folder = unzip(build);

  engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);

  // The downloading state is passed through although the capsules come from the folder; the
  // request count below stays at 0.
  EXPECT_EQ(recorder.states(), (std::vector<int>{kUnpacking, kDownloading, kReady}));
  for (const std::string name : {"A", "B", "C"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(recorder.depot(name),
              (std::vector<updates::Depot_State>{Depot_State_VERIFIED, Depot_State_PRESENT}));
    // An entry is named by the SHA-256 of its content, so hashing the file must give back its own
    // name.
    EXPECT_EQ(sha256(cache_entry(build.mac(name))), build.mac(name));
    EXPECT_EQ(differences("1002", name), "");
  }
  // C before B: B waits for what it depends on.
  const auto order = recorder.order();
  // A text that is not found would yield end() and could satisfy this comparison, but the loop
  // above already checks that both depots became PRESENT.
  EXPECT_LT(std::find(order.begin(), order.end(), "C:PRESENT"),
            std::find(order.begin(), order.end(), "B:PRESENT"));
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  EXPECT_EQ(server->requests().size(), 0u);
  EXPECT_EQ(engine->next_depository().build_id(), "1002");

  // Promotion makes 1002 the installed build, which is what the second load has to meet. The
  // recorder is cleared so that it holds that load alone, and the archive is unpacked again
  // because the first load removed its folder.
  engine->promote_build();
  recorder.clear();
  engine->load_and_verify_offline_depository(kelv::filesystem::path(unzip(build)), true);
  EXPECT_EQ(recorder.states(), (std::vector<int>{kUnpacking, kReady}));
  EXPECT_EQ(differences("1002", "A"), "");
}

// The local archive: unpacked by the ZIP reader into the storage folder and loaded from there.
TEST_F(offline_test, LocalArchiveIsUnpackedIntoTheStoreAndLoaded) {
  make_sources({"A"});
  const auto build = forge("1002", {"A"}, "--required A");
  auto engine = offline_engine();

  // Takes the folder that holds depots.zip, not the path of the archive. The extracted copy in
  // offline_depots must be gone once the load is over.
  EXPECT_TRUE(engine->load_depots_locally(build.dir.c_str(), true));
  EXPECT_EQ(recorder.states().back(), kReady);
  EXPECT_FALSE(exists(store + "/offline_depots"));
  EXPECT_EQ(differences("1002", "A"), "");
}

TEST_F(offline_test, ArchiveLeavingItsFolderIsRefused) {
  const std::string dir = work.path() + "/evil";
  // Python's zipfile keeps the entry name as given. Resolved against <store>/offline_depots,
  // "../evil" would land at <store>/evil, the path checked below.
  forge_run("mkdir -p " + quote(dir) + " && python3 -c " +
            quote("import zipfile; z = zipfile.ZipFile('" + dir +
                  "/depots.zip', 'w'); z.writestr('../evil', 'x'); z.close()"));
  auto engine = offline_engine();

  EXPECT_FALSE(engine->load_depots_locally(dir.c_str(), true));
  EXPECT_TRUE(logged("Failed to extract local depots archive \"" + dir + "/depots.zip\" to \"" +
                     store + "/offline_depots\" due to "));
  EXPECT_FALSE(exists(store + "/evil"));
  // The refusal comes before the first state is reported, so a caller learns of it from the return
  // value and the log.
  EXPECT_EQ(recorder.states(), std::vector<int>{});
}

// A signature of `file` (as the forge signs) by another key, in hex.
std::string foreign_signature(const std::string& folder, const std::string& file) {
  // The key is generated only when the file is not there yet, so repeated calls with the same
  // folder sign with the same key.
  const std::string other = folder + "/other.pem";
  forge_run("test -f " + quote(other) + " || openssl genrsa -out " + quote(other) + " 2048");
  // The first openssl call writes the binary SHA-256 of the file and the second hashes those 32
  // bytes again while signing. The -v option keeps od from folding equal lines into "*", and tr
  // removes its blanks and line ends, which the hex decoder would reject.
  return shell("openssl dgst -sha256 -binary " + quote(file) + " | openssl dgst -sha256 -sign " +
               quote(other) + " | od -An -v -tx1 | tr -d ' \\n'");
}

void set_signature(nlohmann::json& document, const std::string& name, const std::string& text) {
  for (auto& d : document["depots"]) {
    // Replaces only the first signature of the depot; a name that matches no depot leaves the
    // document as it was.
    if (d["name"] == name) d["signatures"]["signatures"][0]["signature"] = text;
  }
}

// A needed depot whose capsule is missing or signed by another key fails the build before
// anything is unpacked.
TEST_F(offline_test, NeededDepotFailingItsCheckEndsInAnError) {
  make_sources({"A", "B"});
  const auto build = forge("1002", {"A", "B"}, "--required A");
  struct row {
    const char* name;
    std::function<void(const std::string& folder)> damage;
  };
  const std::vector<row> rows{
      {"missing", [](const std::string& folder) { std::filesystem::remove(folder + "/A.depot"); }},
      {"other key",
       [&](const std::string& folder) {
         auto document = nlohmann::json::parse(read_file(folder + "/offline.json"));
         // The foreign signature is well-formed hex, so the check answers false here; undecodable
         // text would throw and end the load with another error code.
         set_signature(document, "A", foreign_signature(work.path(), folder + "/A.depot"));
         write_file(folder + "/offline.json", document.dump());
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recorder.clear();
    auto engine = offline_engine();
    // Each row needs its own unpacked copy, since a load that ends in this error removes the
    // folder too.
    const std::string folder = unzip(build);
    r.damage(folder);
    engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);
    // No downloading state appears: the build fails while its capsules are checked, and a missing
    // capsule gives the same code and message as a wrongly signed one.
    EXPECT_EQ(recorder.states(), (std::vector<int>{kUnpacking, kError}));
    EXPECT_EQ(engine->status().error_code(), 900);
    EXPECT_EQ(engine->status().error_message(), "Depot A failed verification");
    EXPECT_FALSE(exists(store + "/depots/1002"));
    EXPECT_FALSE(exists(folder));
  }
}

// An optional leaf that fails its check drops out; the rest of the build becomes ready.
TEST_F(offline_test, CorruptOptionalLeafIsInvalidAndTheBuildIsReady) {
  make_sources({"A", "B", "C"});
  // C is neither required nor named as something another depot depends on, which is what lets the
  // build go on without it. B depends on A, which stays intact.
  const auto build = forge("1002", {"A", "B", "C"}, "--required A --depends B A");
  auto engine = offline_engine();
  const std::string folder = unzip(build);
  // An ASSERT, because with an unchanged capsule C would load normally and the checks below would
  // say nothing about a damaged one.
  ASSERT_TRUE(kelv::testing::change_byte(folder + "/C.depot", 100));

  engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);

  EXPECT_EQ(recorder.states().back(), kReady);
  // INVALID is the only state C ever reports; it never passes through VERIFIED.
  EXPECT_EQ(recorder.depot("C"), std::vector<updates::Depot_State>{updates::Depot_State_INVALID});
  EXPECT_EQ(engine->find_depot("1002", "A").state(), updates::Depot_State_PRESENT);
  EXPECT_EQ(engine->find_depot("1002", "B").state(), updates::Depot_State_PRESENT);
  EXPECT_FALSE(exists(store + "/depots/1002/C"));
  EXPECT_TRUE(logged("Invalid signature for depot 'C'"));
}

// A cache entry kept from before serves a depot only when the folder's capsule is the one its
// depot names and signs as well.
TEST_F(offline_test, KeptEntryServesOnlyADepotWhoseCapsuleChecks) {
  make_sources({"A", "C"});
  const auto build = forge("1002", {"A", "C"}, "--required A");
  auto engine = offline_engine();
  const std::string folder = unzip(build);
  for (const char* name : {"A", "C"}) {
    // The copies are taken before C.depot is changed, so both cache entries are intact and only
    // the capsule in the folder is damaged. copy_file creates no directories, so the cache folder
    // has to exist by now.
    std::filesystem::copy_file(folder + "/" + name + ".depot", cache_entry(build.mac(name)));
  }
  ASSERT_TRUE(kelv::testing::change_byte(folder + "/C.depot", 100));

  engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);

  EXPECT_EQ(recorder.states().back(), kReady);
  EXPECT_EQ(differences("1002", "A"), "");
  EXPECT_EQ(recorder.depot("C"), std::vector<updates::Depot_State>{updates::Depot_State_INVALID});
  EXPECT_FALSE(exists(store + "/depots/1002/C"));
}

// The cache keeps only what hashes to its name: a planted entry is replaced by the checked
// capsule, and a capsule validly signed for another depot is refused; nothing is downloaded.
TEST_F(offline_test, CapsuleMustBeTheOneItsDigestNames) {
  make_sources({"A", "B", "C"});
  const auto build = forge("1002", {"A", "B", "C"}, "--required A");
  // The name is the digest of A's capsule but the content hashes to something else, so trusting
  // the name alone would unpack the wrong bytes.
  write_file(cache_entry(build.mac("A")), "planted content");
  auto engine = offline_engine();
  const std::string folder = unzip(build);
  // C.depot now holds B's capsule, while C's entry in the document still carries C's own digest.
  std::filesystem::copy_file(folder + "/B.depot", folder + "/C.depot",
                             std::filesystem::copy_options::overwrite_existing);
  auto document = nlohmann::json::parse(read_file(folder + "/offline.json"));
  for (auto& d : document["depots"]) {
    if (d["name"] == "C") {
      // Entry 1 is B's, following the order given to forge(). With B's signatures the signature
      // check passes for C, so only the comparison with the digest can refuse the capsule.
      d["signatures"] = build.document["depots"][1]["signatures"];
    }
  }
  write_file(folder + "/offline.json", document.dump());

  engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);

  EXPECT_EQ(recorder.states().back(), kReady);
  EXPECT_EQ(differences("1002", "A"), "");
  EXPECT_EQ(sha256(cache_entry(build.mac("A"))), build.mac("A"));
  EXPECT_EQ(recorder.depot("C"), std::vector<updates::Depot_State>{updates::Depot_State_INVALID});
  EXPECT_FALSE(exists(store + "/depots/1002/C"));
  EXPECT_EQ(server->requests().size(), 0u);
}

// A signature that is no hex ends the load with 703 and keeps the folder; the engine verifies the
// depots of a later download again.
TEST_F(offline_test, SignatureThatIsNoHexEndsTheLoadWithAnError) {
  make_sources({"A"});
  auto build = forge("1002", {"A"}, "--required A");
  // The archive itself is rebuilt with the bad text, so the folder unpacked from it later already
  // contains it. "zz" has an even length and therefore fails on its characters.
  build.rewrite([](nlohmann::json& document) { set_signature(document, "A", "zz"); });
  auto engine = offline_engine();
  const std::string folder = unzip(build);

  engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);

  EXPECT_EQ(recorder.states(), (std::vector<int>{kUnpacking, kError}));
  EXPECT_EQ(engine->status().error_code(), 703);
  // The decoder's text ends with its own exclamation mark and the load's message adds another,
  // hence the two at the end.
  EXPECT_EQ(engine->status().error_message(),
            "Exception while unpacking update summary: not a hexadecimal digit!!");
  EXPECT_TRUE(exists(folder + "/A.depot"));

  // A served build signed by another key: its plain capsule still fails its check.
  forge_run("mkdir -p " + quote(work.path() + "/other"));
  // A second key pair in its own folder, so that it does not touch the key the engine's channel
  // trusts.
  signing_key other{work.path() + "/other"};
  const auto served = forge_build(www.path(), "1003", other, {{"A", src + "/A"}});
  auto next = depository(served);
  // Marked ABSENT so that the depot has to be fetched from the server.
  for (auto& depot : *next.mutable_depots()) depot.set_state(updates::Depot_State_ABSENT);
  storage->store_as_next(next);
  recorder.clear();
  pipeline_impl_depot_access::download(*engine, {"A"});
  // The download goes on after the call has returned, so the final state is waited for before
  // status and requests are read.
  ASSERT_TRUE(recorder.wait_state(kError));
  EXPECT_EQ(engine->status().error_code(), 900);
  // The compressed capsule is asked for first and the plain one as the fallback. Neither is
  // requested a second time.
  EXPECT_EQ(capsule_requests(served), (std::vector<std::string>{"A.xz", "A"}));
}

TEST_F(offline_test, FolderWithoutDocumentChangesNothing) {
  make_sources({"A"});
  const auto build = forge("1002", {"A"}, "--required A");
  auto engine = offline_engine();
  const std::string folder = unzip(build);
  std::filesystem::remove(folder + "/offline.json");
  // Hashes of the JSON files directly in the store, with their names; comparing the text again
  // after the load reveals a changed, added or removed file.
  const std::string stored = shell("cd " + quote(store) + " && sha256sum *.json");

  engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true);

  // The unpacking state is missing because the document is looked for before it is reported. This
  // failure has its own code, 700, unlike 703 for an exception and 900 for a depot that fails its
  // check.
  EXPECT_EQ(recorder.states(), std::vector<int>{kError});
  EXPECT_EQ(engine->status().error_code(), 700);
  EXPECT_EQ(engine->status().error_message(), "Update summary is empty!");
  EXPECT_EQ(shell("cd " + quote(store) + " && sha256sum *.json"), stored);
  EXPECT_TRUE(exists(folder + "/A.depot"));
}

// Without skip_keys_sync the build's keys are refreshed from the server; what goes wrong there is
// logged and reported, and the load still ends ready.
TEST_F(offline_test, KeysRefreshLogsAndReportsButNeverSetsTheStatus) {
  make_sources({"A"});
  const auto build = forge("1002", {"A"}, "--required A");
  // The path the server is asked for; the forge tool below writes the matching files under the
  // served folder.
  const std::string group = std::string("/pipeline/v2/access/") + kOfflineGroup;
  const std::string access = www.path() + "/pipeline/v2/access";
  forge_run(forge_tool() + " access --root " + quote(access) + " --uuid " + kOfflineGroup +
            " --last-modified 5 --key " + quote(access_key));
  const std::vector<int> loaded{kUnpacking, updates::Status_State_UPDATE_DOWNLOADING, kReady};
  {
    auto engine = offline_engine();
    engine->load_and_verify_offline_depository(kelv::filesystem::path(unzip(build)), false);
    EXPECT_EQ(recorder.states(), loaded);
    EXPECT_TRUE(logged("Successfully refreshed keys for build '1002'"));
    // Polled for up to ten seconds, because the request may be recorded only after the load has
    // returned.
    EXPECT_TRUE(kelv::testing::wait_for(
        [&] { return requests_under(group + "/content.json") == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(requests_under(group + "/iat.json"), 1u);
  }
  {
    SCOPED_TRACE("empty content document");
    // The stamp rises from 5 to 6, so the server announces newer access data than in the block
    // before, and the content behind it is empty.
    write_file(access + "/" + kOfflineGroup + "/iat.json", R"({"lastModified": 6})");
    write_file(access + "/" + kOfflineGroup + "/content.json", "");
    recorder.clear();
    auto engine = offline_engine();
    engine->load_and_verify_offline_depository(kelv::filesystem::path(unzip(build)), false);
    EXPECT_EQ(recorder.states(), loaded);
    EXPECT_TRUE(kelv::testing::wait_for(
        [&] {
          for (const auto& report : handler->reports()) {
            if (report.find("Received empty contents for url") != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(10)));
    // Read after the report has arrived, so a late failure of the refresh would show here if it
    // replaced the ready state.
    EXPECT_EQ(engine->status().state(), kReady);
  }
  {
    SCOPED_TRACE("nothing listening");
    // The refresh's retries cool down for 35 steps, far longer than the load waits; the steps are
    // short so that the engine, which lets a cool-down end before it goes, goes soon.
    fast_retries retries{std::chrono::milliseconds(50)};
    recorder.clear();
    auto engine = offline_engine();
    // Limits how long the load waits for the refresh. At 100 ms it gives up while the retries are
    // still cooling down.
    pipeline_impl_test_access::set_offline_keys_wait(*engine, std::chrono::milliseconds(100));
    // The server goes only after the engine was built with its channel pointing there. This block
    // has to be the last one, since requests_under() reads from the server.
    server.reset();
    engine->load_and_verify_offline_depository(kelv::filesystem::path(unzip(build)), false);
    EXPECT_TRUE(logged("Failed to refresh keys for build '1002'"));
    EXPECT_EQ(recorder.states(), loaded);
    EXPECT_EQ(engine->status().state(), kReady);
  }
}

TEST_F(offline_test, LocalSignatureCheckTakesTheFirstSignatureThatVerifies) {
  make_sources({"A"});
  const auto build = forge("1002", {"A"});
  const std::string capsule = build.capsule("A");
  const std::string good = build.document["depots"][0]["signatures"]["signatures"][0]["signature"];
  const auto signatures = [](const std::vector<std::string>& texts) {
    updates::Signatures made;
    for (const auto& text : texts) made.add_signatures()->set_signature(text);
    return made;
  };
  const auto check = [&](const std::string& key, const std::string& file,
                         const updates::Signatures& list) {
    // Here key is the text passed in; it hides the fixture's signing key of the same name.
    return pipeline_impl::verify_depot_signature_locally(key, boost::filesystem::path(file), list);
  };
  const std::string foreign = foreign_signature(work.path(), capsule);
  // The foreign signature decodes but does not verify, and the check has to go on to the second
  // one instead of stopping at the first.
  EXPECT_TRUE(check(key.public_pem(), capsule, signatures({foreign, good})));
  EXPECT_FALSE(check(key.public_pem(), capsule, signatures({foreign})));
  // A missing capsule gives false, as does a key that cannot be read in the next line; of the
  // cases here, only undecodable hex throws.
  EXPECT_FALSE(check(key.public_pem(), work.path() + "/none.depot", signatures({})));
  EXPECT_FALSE(check("not a key", capsule, signatures({good})));
  EXPECT_EQ(
      kelv::testing::thrown_text([&] { check(key.public_pem(), capsule, signatures({"zz"})); }),
      "not a hexadecimal digit!");
}

// By hand: the load of a build of xz-compressed records against `xz -T1 -d` of the same record
// streams, under the affinity the program is started with. KELV_OFFLINE_BENCH_DEPOTS and
// KELV_OFFLINE_BENCH_MIB (per depot) size the build.
TEST_F(offline_test, DISABLED_LoadTimeAgainstXz) {
  const auto number = [](const char* name, int fallback) {
    const char* text = std::getenv(name);
    // The fallback serves only an unset variable; atoi turns text without a leading number into 0.
    return text != nullptr ? std::atoi(text) : fallback;
  };
  const int depots = number("KELV_OFFLINE_BENCH_DEPOTS", 8);
  // The cast comes before the shift because 4096 MiB, for instance, is 2^32 bytes and would not
  // fit an int.
  const std::size_t bytes = static_cast<std::size_t>(number("KELV_OFFLINE_BENCH_MIB", 32)) << 20;
  std::vector<std::string> names;
  std::string line;
  // Collects numbered settings until the block has at least 4096 bytes, so that the large text
  // below grows by blocks and not by single lines.
  for (int i = 0; line.size() < 4096; ++i) line += "setting " + std::to_string(i) + " = on\n";
  for (int i = 0; i < depots; ++i) {
    names.push_back("D" + std::to_string(i));
    std::string text;
    while (text.size() < bytes / 2) text += line;
    // Half of each depot is noise and half repeated text. The noise gets a different number for
    // each depot, so that their contents differ.
    make_tree(src + "/" + names.back(),
              {{"noise.bin", noise(bytes / 2, i + 1)}, {"text.txt", text}});
  }
  const auto build = forge("1002", names, "--record-xz --streams");
  const std::string folder = unzip(build);
  auto engine = offline_engine();

  const auto timed = [](auto&& body) {
    // The steady clock is not moved by changes of the system time, so the difference is a true
    // duration.
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double xz = timed([&] {
    for (const auto& name : names) {
      forge_run("xz -T1 -d -c " + quote(build.dir + "/build/streams/" + name + ".xz") +
                " > /dev/null");
    }
  });
  // Unpacking the archive and building the engine are done before this point, so only the load
  // itself is timed.
  const double load = timed(
      [&] { engine->load_and_verify_offline_depository(kelv::filesystem::path(folder), true); });
  ASSERT_EQ(recorder.states().back(), kReady);
  // The ratio is load over xz: a load of 3.00 s against 2.00 s prints 1.50, so values above 1 mean
  // that the load was slower.
  std::fprintf(stderr, "depots %d x %zu MiB: xz -T1 -d %.2f s, load %.2f s, ratio %.2f\n", depots,
               bytes >> 20, xz, load, load / xz);
}

// ---- Promotion ----

class promotion_test : public offline_test {
 protected:
  // Loads the build from its archive and promotes it.
  void install(const std::shared_ptr<pipeline_impl>& engine, const offline_build& build) {
    engine->load_and_verify_offline_depository(kelv::filesystem::path(unzip(build)), true);
    // A failing ASSERT leaves only this helper: the promotion is skipped, and the calling test
    // still goes on to its own checks.
    ASSERT_EQ(recorder.states().back(), kReady);
    engine->promote_build();
  }
  std::string stored_build(const std::string& file) const {
    // Gives an empty text when the document has no buildId, as in next.json after a promotion. The
    // file must exist and hold valid JSON, or parse throws.
    return nlohmann::json::parse(read_file(store + "/" + file)).value("buildId", "");
  }
};

TEST_F(promotion_test, NextBecomesCurrentAndOtherBuildsFoldersGo) {
  make_sources({"A"});
  auto engine = offline_engine();
  // After this 1001 is the current build, and the load below makes 1002 the next one, so the
  // promotion has an older folder to remove.
  install(engine, forge("1001", {"A"}, "--required A"));
  const auto next = forge("1002", {"A"}, "--required A");
  engine->load_and_verify_offline_depository(kelv::filesystem::path(unzip(next)), true);
  const std::string outside = work.path() + "/outside";
  write_file(outside + "/keep.txt", "keep");
  write_file(store + "/depots/plain.txt", "plain");
  // The plain file and the link lie among the build folders without being any. A clean-up that
  // followed the link would delete keep.txt outside the store.
  std::filesystem::create_directory_symlink(outside, store + "/depots/link");
  ASSERT_TRUE(exists(store + "/depots/1001/A"));

  engine->promote_build();

  EXPECT_EQ(stored_build("current.json"), "1002");
  EXPECT_EQ(stored_build("next.json"), "");
  EXPECT_EQ(engine->next_depository().depots_size(), 0);
  EXPECT_FALSE(exists(store + "/depots/1001"));
  EXPECT_TRUE(logged("[Depots cleanup] Removing obsolete depot checkout folder: " + store +
                     "/depots/1001"));
  EXPECT_TRUE(logged("[Depots cleanup] Successfully removed depository directory: '" + store +
                     "/depots/1001'"));
  EXPECT_TRUE(logged("[Depots cleanup] Skipping cleaning up of '1002'"));
  EXPECT_EQ(differences("1002", "A"), "");
  EXPECT_EQ(read_file(store + "/depots/plain.txt"), "plain");
  // is_symlink looks at the link itself, so this shows that the entry survived, while keep.txt
  // shows that its target did.
  EXPECT_TRUE(std::filesystem::is_symlink(store + "/depots/link"));
  EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
  EXPECT_FALSE(exists(store + "/promoting_build"));

  // Nothing to promote: the store's files keep their bytes and no folder goes.
  const std::string stored = shell("cd " + quote(store) + " && sha256sum current.json next.json");
  engine->promote_build();
  EXPECT_EQ(shell("cd " + quote(store) + " && sha256sum current.json next.json"), stored);
  EXPECT_EQ(differences("1002", "A"), "");
  EXPECT_TRUE(logged("There is no next build to promote"));
}

TEST_F(promotion_test, OlderBuildWithoutFeatureConfigurationReplacesANewerOne) {
  make_sources({"A"});
  // A depot that carries the feature configuration; promoting a build that contains it writes f1
  // into the feature cache.
  make_tree(
      src + "/features_config",
      {{"features.json",
        R"({"configurations": [{"name": "always", "actions": {"addFeatureFlags": ["f1"]}}]})"}});
  auto engine = offline_engine();
  install(engine,
          forge("1002", {"A", "features_config"}, "--required A --required features_config"));
  // Without f1 in the cache at this point, the empty list expected at the end would not show that
  // anything was cleared.
  ASSERT_NE(read_file(store + "/features_cache.json").find("\"f1\""), std::string::npos);

  // forge() derives the version from the build id, so this goes from 1.1002 back to 1.1001.
  install(engine, forge("1001", {"A"}, "--required A"));

  EXPECT_EQ(stored_build("current.json"), "1001");
  EXPECT_TRUE(logged("It seems to be downgrade case"));
  const auto cache = nlohmann::json::parse(read_file(store + "/features_cache.json"));
  // Build 1001 has no features_config depot, so the flags of the replaced build must be emptied
  // and not carried over.
  EXPECT_EQ(cache["featureFlags"], nlohmann::json::array());
  EXPECT_FALSE(exists(store + "/depots/1002"));
  EXPECT_EQ(differences("1001", "A"), "");
}

// A promotion killed at each of its file changes in turn leaves the old state or, once the switch
// is written, a state that the next engine completes to what an uninterrupted run leaves.
TEST_F(promotion_test, KilledPromotionIsOldOrCompletedByTheNextEngine) {
  make_sources({"A", "B"});
  // Rewrites the one source tree that both builds use, so it has to run before each forge: "old"
  // goes into 1001 and "new" into 1002.
  const auto features = [&](const char* flag) {
    make_tree(src + "/features_config",
              {{"features.json", std::string(R"({"configurations": [{"name": "all", )") +
                                     R"("actions": {"addFeatureFlags": [")" + flag + "\"]}}]}"}});
  };
  features("old");
  auto engine = offline_engine();
  install(engine,
          forge("1001", {"A", "features_config"}, "--required A --required features_config"));
  features("new");
  engine->load_and_verify_offline_depository(
      kelv::filesystem::path(unzip(forge("1002", {"A", "B", "features_config"},
                                         "--required A --required B --required features_config"))),
      true);
  ASSERT_EQ(recorder.states().back(), kReady);
  // The engine is gone before the store is copied, so the saved state is at rest and later runs do
  // not share the store with it.
  engine.reset();
  const std::string old_cache = read_file(store + "/features_cache.json");
  const std::string saved = work.path() + "/saved";
  forge_run("cp -a " + quote(store) + " " + quote(saved));
  const auto restore = [&] {
    forge_run("rm -rf " + quote(store) + " && cp -a " + quote(saved) + " " + quote(store));
  };
  const auto promote = [&](const std::string& environment) {
    // Starts at -1 so that a status that was never filled in cannot pass for success.
    int status = -1;
    kelv::testing::shell_output(
        environment + " " + quote(KELV_PROMOTE_CHILD) + " " + quote(store) + " >/dev/null 2>&1",
        &status);
    return status;
  };
  // An uninterrupted run supplies the feature cache that every completed promotion is compared
  // with.
  ASSERT_EQ(promote(""), 0);
  const std::string new_cache = read_file(store + "/features_cache.json");
  // If both caches were equal, the comparisons in the loop could not tell the old state from the
  // new one.
  ASSERT_NE(new_cache, old_cache);

  int old_states = 0;
  int new_states = 0;
  bool completed = false;
  // Every change in the release tree; every third under a sanitizer, which makes each run slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int stride = 3;
#else
  constexpr int stride = 1;
#endif
  // Ends with the first run that outlives its kill number. With ten changes and a stride of 1, n =
  // 1 to 10 are killed and n = 11 completes; with a stride of 3, the runs are 1, 4, 7, 10 and 13.
  for (int n = 1; n <= 400 && !completed; n += stride) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    // Every run starts from the same saved store, so the number n counts the same sequence of
    // changes each time.
    restore();
    // The variables precede the command and so reach only the child. The sanitizer option is
    // needed because the preloaded shim is loaded ahead of the sanitizer's runtime, which would
    // otherwise refuse to start.
    const int status =
        promote("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + quote(KELV_CRASH_SHIM) +
                " KELV_CRASH_AT=" + std::to_string(n));
    completed = status == 0;
    if (!completed) {
      // The shell reports a process ended by signal 9 as 128 + 9 = 137; any other status means
      // that the child failed by itself.
      ASSERT_EQ(status, 128 + 9);
    }
    // Building this engine is what completes an interrupted promotion, so the files in the store
    // are examined only afterwards.
    auto fresh = offline_engine();
    const auto current = fresh->current_depository();
    const auto next = fresh->next_depository();
    for (const auto& depository : {current, next}) {
      for (const auto& depot : depository.depots()) {
        // Whatever the kill left, a depot recorded as PRESENT must have all its listed files on
        // disk, in the current build as well as in the next one.
        if (depot.state() != updates::Depot_State_PRESENT) continue;
        for (const auto& file : depot.files()) {
          EXPECT_TRUE(exists(depot.local_folder() + "/" + file)) << depot.name() << " " << file;
        }
      }
    }
    // The current build's id tells which side of the switch the kill fell on. On the old side
    // nothing may be lost: both builds' folders and the old feature cache are still there.
    if (current.build_id() == "1001") {
      ++old_states;
      EXPECT_EQ(next.build_id(), "1002");
      EXPECT_TRUE(exists(store + "/depots/1001/A"));
      EXPECT_TRUE(exists(store + "/depots/1002/B"));
      EXPECT_EQ(read_file(store + "/features_cache.json"), old_cache);
    } else {
      ++new_states;
      EXPECT_EQ(current.build_id(), "1002");
      EXPECT_EQ(next.build_id(), "");
      EXPECT_EQ(read_file(store + "/features_cache.json"), new_cache);
      // Also holds for a kill between the switch and the clean-up, because the new engine removes
      // the folder that was left behind.
      EXPECT_FALSE(exists(store + "/depots/1001"));
      EXPECT_EQ(differences("1002", "B"), "");
    }
    // Checked on both sides of the switch, so a promotion that was dropped must not leave this
    // entry behind either.
    EXPECT_FALSE(exists(store + "/promoting_build"));
  }
  // Fails when 400 kill numbers were not enough to reach the end of the promotion, in which case
  // later changes would have gone untested.
  EXPECT_TRUE(completed);
  std::fprintf(stderr, "kills left the old state %d times, the new state %d times\n", old_states,
               new_states);
  EXPECT_GT(old_states, 0);
  // The last, uninterrupted run counts as one new state, so more than 1 means that at least one
  // killed run was completed by the next engine.
  EXPECT_GT(new_states, 1);
}

}  // namespace
}  // namespace kelv::pipeline::testing
