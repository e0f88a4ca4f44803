/*
 * Checks what the jobs for update, details and offline documents make of their input: a build id,
 * a depository, or an error with a fixed code. The `Documents` tests send each document through a
 * real server and downloader; the job parses it and hands the result to a recording group or sets
 * an error on a recording engine. The `Mapping` tests call the parsing methods directly, so field
 * values and refusals can be checked without a transfer. Many cases start from one valid document
 * and change a single field, so that a refusal can be traced to that change.
 */
#include "download/json_download_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dalvo/servers.h"
#include "fixture.h"
#include "requests/machine_identifier.h"
#include "requests/urls.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::downloader::Downloader;
using kelv::testing::quote;
using nlohmann::json;

// Parentheses are needed: with braces this would be a string of two characters. The value is 64
// lower-case hex digits, the form the jobs accept; 63 digits or upper-case letters are refused
// with 702.
const std::string kMac(64, 'a');

// The smallest depot the jobs accept. Cases that remove or change a field rely on all the others
// being valid, so a new mandatory field has to be added here as well.
json depot(const std::string& name = "d", const std::string& url = "/d") {
  return {{"name", name},
          {"url", url},
          {"size", 3},
          {"mac", kMac},
          {"signatures", {{"version", 1}, {"signatures", json::array({{{"signature", "ab"}}})}}}};
}

json details_document(std::vector<json> depots = {depot()}) {
  return {{"buildId", 7}, {"version", "1.2.3"}, {"branch", "main"}, {"depots", depots}};
}

// One update or details document from the test server through the real downloader into a
// recording group and engine.
class Documents : public ::testing::Test {
 protected:
  struct outcome {
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::string> reports;
    std::vector<std::string> hooks;
    std::shared_ptr<recording_group> group;
  };

  // The same address serves as the channel's host and as the only allowed host, so relative depot
  // urls resolve to the test server.
  std::string host() const { return server.url("main", ""); }
  std::shared_ptr<recording_context> engine() {
    return std::make_shared<recording_context>(host(), std::vector<std::string>{host()});
  }

  // Runs one document through a group of its own and returns what was recorded. Without a
  // `context` each call gets a fresh engine, so errors and reports of one document cannot leak
  // into the next.
  template <typename Job>
  outcome fetch(const std::string& path, const std::string& body,
                const std::shared_ptr<recording_context>& context = nullptr) {
    // `substr(1)` drops the leading slash of the request path, which gives the file's path
    // relative to the served folder.
    kelv::testing::write_file(www / path.substr(1), body);
    auto engine_used = context ? context : engine();
    auto group = std::make_shared<recording_group>(downloader);
    group->add_memory_job(
        std::make_shared<Job>(engine_used, server.url("main", path), request_headers()));
    group->start_download();
    EXPECT_TRUE(group->wait_completions(1));
    // The two hooks are recorded one after the other, so the copies below are taken only when both
    // have been seen.
    EXPECT_TRUE(kelv::testing::wait_for([&] { return group->hooks().size() == 2; }));
    return {engine_used->taken_errors(), engine_used->handler->reports(), group->hooks(), group};
  }

  // The order of these members matters: the server serves `www`, so the folder is created before
  // it and removed after it. The downloader comes last and is destroyed first, while the server,
  // the shortened countdowns and the test root still exist.
  kelv::testing::host_root root{ca_facts()};
  short_countdowns countdowns;
  kelv::testing::scratch_dir www;
  // The script answers /gone.json with 404 although `fetch` writes a file there. Four answers are
  // listed because a failed document download is tried again.
  kelv::testing::test_server server{www.path(),
                                    {{"main", "tls13", "127.0.0.1"}},
                                    R"({"/gone.json": [{"status": 404}, {"status": 404},
                                                       {"status": 404}, {"status": 404}]})"};
  std::shared_ptr<Downloader> downloader = Downloader::createDownloader({}, true);
};

// The text is checked only at its start and end, since the middle can come from an exception whose
// wording is not fixed here. The code is compared exactly.
struct error_case {
  const char* name;
  bool details;
  std::string body;
  int code;
  std::string prefix;  // of the error text
  std::string suffix;  // of the error text
  std::string report;  // part of the one report, empty for none
};

// Each call edits a fresh copy of the valid document, so changes do not add up between the rows of
// a table.
std::string with(const std::function<void(json&)>& edit) {
  json document = details_document();
  edit(document);
  return document.dump();
}

TEST_F(Documents, EveryFailureSetsOneErrorAndTheGroupCompletes) {
  const std::string other_host = "https://other.invalid/x";
  // The codes follow the stage that failed: 600 and 700 for an empty document, 601 and 701 when
  // reading it throws, 602 and 702 when validation refuses it, 703 when a valid details document
  // cannot be unpacked. A mac of the wrong type is a 701, but one of the wrong length is a 702.
  // The build id 3e9 lies above the largest 32-bit signed value, 2147483647. Some texts are the
  // same for both kinds of document, so only the code tells them apart.
  const error_case cases[] = {
      {"update empty", false, "", 600, "Update summary is empty!", "", ""},
      {"update garbage", false, "x", 601, "Exception while parsing update summary: ", "!", ""},
      {"update without version", false, R"({"buildId": 5})", 602, "Update summary is not valid!",
       "", "short_json_download_job: Failed to validate short json -> missing version: version"},
      {"update build id too large", false, R"({"buildId": 3e9, "version": "x"})", 602,
       "Update summary is not valid!", "", "short_json_download_job"},
      {"update build id as text", false, R"({"buildId": "12", "version": "x"})", 602,
       "Update summary is not valid!", "", "short_json_download_job"},
      {"details empty", true, "", 700, "Update summary is empty!", "", ""},
      {"details garbage", true, "{garbage", 701, "Exception while parsing update details: ", "!",
       ""},
      {"upper-case mac", true, with([](json& d) { d["depots"][0]["mac"] = std::string(64, 'A'); }),
       702, "Update summary is not valid!", "", ""},
      {"mac of 63 digits", true,
       with([](json& d) { d["depots"][0]["mac"] = std::string(63, 'a'); }), 702,
       "Update summary is not valid!", "", ""},
      {"details build id too large", true, with([](json& d) { d["buildId"] = 3e9; }), 702,
       "Update summary is not valid!", "", "long_json_download_job"},
      {"no signatures", true, with([](json& d) { d["depots"][0].erase("signatures"); }), 703,
       "Exception while unpacking update summary: Missing signature!", "",
       "long_json_download_job: Missing signature for depot : d"},
      {"signatures version 2", true,
       with([](json& d) { d["depots"][0]["signatures"]["version"] = 2; }), 703,
       "Exception while unpacking update summary: Invalid signatures version!", "", ""},
      {"mac of another type", true, with([](json& d) { d["depots"][0]["mac"] = 5; }), 701,
       "Exception while parsing update details: ", "!", ""},
      {"no url", true, with([](json& d) { d["depots"][0].erase("url"); }), 701,
       "Exception while parsing update details: ", "!", ""},
      {"keys of another type", true, with([](json& d) { d["keys"] = "g"; }), 701,
       "Exception while parsing update details: ", "!", ""},
      {"name leaving the folder", true, with([](json& d) { d["depots"][0]["name"] = "../x"; }), 703,
       "Exception while unpacking update summary: ", "!", ""},
      {"empty name", true, with([](json& d) { d["depots"][0]["name"] = ""; }), 703,
       "Exception while unpacking update summary: ", "!", ""},
      {"plain http url", true, with([](json& d) { d["depots"][0]["url"] = "http://127.0.0.1/x"; }),
       703, "Exception while unpacking update summary: ", "!", ""},
      {"url on another host", true, with([&](json& d) { d["depots"][0]["url"] = other_host; }), 703,
       "Exception while unpacking update summary: ", "!", ""},
      {"unknown dependency", true,
       with([](json& d) { d["depots"][0]["dependsOn"] = json::array({"nowhere"}); }), 703,
       "Exception while unpacking update summary: ", "!", ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own path, doc0.json, doc1.json and so on, so one row's document is never
    // served for another.
    const std::string path = "/doc" + std::to_string(row++) + ".json";
    const outcome got = c.details ? fetch<long_json_download_job>(path, c.body)
                                  : fetch<short_json_download_job>(path, c.body);
    // Exactly one error is expected: a job that went on after a failure could set a second one or
    // overwrite the cause.
    ASSERT_EQ(1u, got.errors.size());
    EXPECT_EQ(c.code, got.errors[0].first);
    const std::string& text = got.errors[0].second;
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(0u, text.rfind(c.prefix, 0)) << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << text;
    EXPECT_EQ((std::vector<std::string>{"download", "uncompress"}), got.hooks);
    if (c.report.empty()) {
      EXPECT_TRUE(got.reports.empty()) << got.reports.size();
    } else {
      ASSERT_EQ(1u, got.reports.size());
      EXPECT_NE(std::string::npos, got.reports[0].find("pipeline|" + std::string(c.report)))
          << got.reports[0];
    }
    // A refused document must not reach the group in part: neither a build id nor details may be
    // handed over.
    EXPECT_TRUE(got.group->build_ids.empty());
    EXPECT_TRUE(got.group->details.empty());
  }
}

// A failed download sets the downloader's result as the document's error code.
TEST_F(Documents, FailedDownloadsSetTheDownloadersResult) {
  // The file exists but is empty, so code 8 also shows that a failed transfer is reported as such
  // and its body is not parsed, which would have given 600.
  const auto update = fetch<short_json_download_job>("/gone.json", "");
  ASSERT_EQ(1u, update.errors.size());
  EXPECT_EQ(8, update.errors[0].first);
  EXPECT_EQ("Failed to download update summary!", update.errors[0].second);

  // `fetch` is not used here because it would create the file, and this case needs a document that
  // is missing from the server. Only the text is checked, not the code.
  auto context = engine();
  auto group = std::make_shared<recording_group>(downloader);
  group->add_memory_job(std::make_shared<long_json_download_job>(
      context, server.url("main", "/absent/details.json"), request_headers()));
  group->start_download();
  ASSERT_TRUE(group->wait_completions(1));
  // The error must already be there when the group completes, so a job has to handle its document
  // before the group calls its hook.
  ASSERT_EQ(1u, context->taken_errors().size());
  EXPECT_EQ("Failed to download update details!", context->taken_errors()[0].second);
}

TEST_F(Documents, RequestsCarryTheUpdateHeadersOnlyForTheDocuments) {
  auto context = engine();
  // This path must match what `urls::check_url` and `urls::details_url` build from the context's
  // channel and "pilvex3"; otherwise the server would not find the files written below.
  const std::string base = "/pipeline/v2/update/pilvex3/osx/public";
  kelv::testing::write_file(www / (base.substr(1) + "/update.json"),
                            R"({"buildId": 1234, "version": "x"})");
  kelv::testing::write_file(www / (base.substr(1) + "/details.json"), details_document().dump());
  kelv::testing::write_file(www / "pipeline/v2/access/g1/content.json", "{}");

  const auto headers = Canary::headers("3.1.4");
  const auto channel = context->channel();
  auto group = std::make_shared<recording_group>(downloader);
  group->add_memory_job(std::make_shared<short_json_download_job>(
      context, urls::check_url(channel, "pilvex3"), headers));
  group->add_memory_job(std::make_shared<long_json_download_job>(
      context, urls::details_url(channel, "pilvex3"), headers));
  // This job shares the group and the engine with the two document jobs but is given no headers of
  // its own. It shows that the update headers belong to single jobs and do not spread through the
  // group.
  auto content = std::make_shared<pipeline_download_job>(context, document_download_config());
  content->setUrl(urls::access_group_url(channel, "g1"));
  group->add_memory_job(content);
  group->start_download();
  // One group completion covers all three jobs, so the request list is complete from here on.
  ASSERT_TRUE(group->wait_completions(1));
  EXPECT_TRUE(context->taken_errors().empty());
  EXPECT_EQ((std::vector<std::string>{"1234"}), group->build_ids);
  ASSERT_EQ(1u, group->details.size());

  // The expected header value is read from the file under the test root, so the test follows
  // whatever identifier this root holds.
  const std::string identifier =
      kelv::testing::read_file(root / "Users/Shared/kelv/machine_identifier_op");
  ASSERT_EQ(64u, identifier.size());
  std::map<std::string, std::vector<std::string>> seen;
  // Header lines are gathered per target over all requests, so a retried request adds its lines to
  // the same list.
  for (const auto& request : server.requests()) {
    for (const auto& line : request["headers"]) {
      seen[request["target"].get<std::string>()].push_back(line.get<std::string>());
    }
  }
  const auto has = [&](const std::string& target, const std::string& line) {
    // Indexing the map creates an empty list for a target that was never requested, so a missing
    // request shows up as a missing header and not as an exception.
    const auto& lines = seen[target];
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const auto& target : {base + "/update.json", base + "/details.json"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(has(target, "kelv-install-id:" + identifier))
        << ::testing::PrintToString(seen[target]);
    EXPECT_TRUE(has(target, "kelv-app-version:3.1.4"));
    EXPECT_TRUE(has(target, "User-Agent: NimbrelDownloader/1.0"));
  }
  const std::string access = "/pipeline/v2/access/g1/content.json";
  // Without this check the loop below would also pass if the access document had never been
  // requested.
  ASSERT_FALSE(seen[access].empty());
  for (const auto& line : seen[access]) {
    EXPECT_EQ(std::string::npos, line.find("kelv-")) << line;
  }
}

// Documents handed to the jobs directly: what they become.
class Mapping : public ::testing::Test {
 protected:
  // Two hosts are allowed, but only the first is the channel's host: relative urls are completed
  // with it, while absolute urls may name either.
  std::shared_ptr<recording_context> context = std::make_shared<recording_context>(
      "https://h.invalid", std::vector<std::string>{"https://h.invalid", "https://cdn.invalid"});
  // The group is never started in these tests. It only serves as the receiver that a job looks for
  // when it has a result to hand over.
  std::shared_ptr<recording_group> group =
      std::make_shared<recording_group>(Downloader::createDownloader({}, false));
};

TEST_F(Mapping, UpdateDocumentGivesTheBuildId) {
  // Numbers are cut towards zero, so 12.9 becomes "12". -2147483648 is the smallest 32-bit signed
  // value and still accepted, and the version may be a number, as the last row shows.
  for (const auto& [body, id] : std::vector<std::pair<std::string, std::string>>{
           {R"({"buildId": 1234, "version": "x"})", "1234"},
           {R"({"buildId": 12.9, "version": "x"})", "12"},
           {R"({"buildId": -2147483648, "version": 1})", "-2147483648"}}) {
    auto job = std::make_shared<short_json_download_job>(context, "", request_headers());
    // The build id goes to the job's group, so the job has to be added before it processes a
    // document.
    group->add_memory_job(job);
    job->process_short_json(body);
    EXPECT_EQ(id, group->build_ids.back()) << body;
  }
  EXPECT_TRUE(context->taken_errors().empty());
}

TEST_F(Mapping, DetailsDocumentGivesTheDepository) {
  json first = depot("first", "/a/b");
  // Only the second entry has a "signature" that is text. The others, an object without that
  // field, a plain string and a number in its place, are skipped without refusing the document,
  // which leaves one signature, "s1".
  first["signatures"]["signatures"] =
      json::array({{{"other", 1}}, {{"signature", "s1"}}, "x", {{"signature", 5}}});
  // Version 0 is accepted like version 1, whereas 2 and 0.5 are refused in other tests.
  first["signatures"]["version"] = 0;
  json second = depot("second", "a/b");
  second["dependsOn"] = json::array({"first"});
  second["required"] = true;
  second["key"] = "k";
  second["cipherSuite"] = "aes";
  second["iv"] = "00";
  json third = depot("third", "https://cdn.invalid/x");
  json document = details_document({first, second, third});
  document["buildId"] = 12.9;

  auto job = std::make_shared<long_json_download_job>(context, "", request_headers());
  group->add_memory_job(job);
  job->process_long_json(document.dump());
  EXPECT_TRUE(context->taken_errors().empty());
  ASSERT_EQ(1u, group->details.size());
  const update_details& got = group->details[0];
  EXPECT_EQ("", got.access_group);
  EXPECT_FALSE(got.has_new_keys);
  const auto& depository = got.depository;
  EXPECT_EQ("12", depository.build_id());
  EXPECT_EQ("1.2.3", depository.version());
  EXPECT_EQ("main", depository.branch());
  // The document has no region field, so this value does not come from parsing it.
  EXPECT_EQ("eu", depository.region());
  ASSERT_EQ(3, depository.depots_size());
  const auto& a = depository.depots(0);
  EXPECT_EQ("https://h.invalid/a/b", a.url());
  EXPECT_EQ(0u, a.signatures().version());
  ASSERT_EQ(1, a.signatures().signatures_size());
  EXPECT_EQ("s1", a.signatures().signatures(0).signature());
  // The first depot leaves out the optional fields. They must come out empty or false, and the
  // state starts as ABSENT.
  EXPECT_EQ(0, a.depends_on_size());
  EXPECT_FALSE(a.required());
  EXPECT_EQ("", a.key());
  EXPECT_EQ("", a.cipher_suite());
  EXPECT_EQ(kelv::protocol::updates::Depot::ABSENT, a.state());
  EXPECT_EQ(3u, a.size());
  EXPECT_EQ(kMac, a.mac());
  const auto& b = depository.depots(1);
  EXPECT_EQ("a/b", b.url());
  EXPECT_EQ("first", b.depends_on(0));
  EXPECT_TRUE(b.required());
  EXPECT_EQ("k", b.key());
  EXPECT_EQ("aes", b.cipher_suite());
  EXPECT_EQ("00", b.iv());
  EXPECT_EQ("https://cdn.invalid/x", depository.depots(2).url());

  // An empty "keys" object counts as having no access group and is not an error. `get_details`
  // returns its result to the caller, so the same job can parse several documents in a row.
  for (const auto& [keys, group_uuid] : std::vector<std::pair<json, std::string>>{
           {json::object(), ""}, {{{"accessGroup", "g-1"}}, "g-1"}}) {
    document["keys"] = keys;
    const auto details = job->get_details(document.dump());
    ASSERT_TRUE(details.HasValue());
    EXPECT_EQ(group_uuid, details.Value().access_group);
  }
}

// Fields a forged document could use to pass the host list or lift a bound, and depot graphs
// that can never become ready: the whole document is refused with a text naming the depot.
TEST_F(Mapping, BadFieldsAndGraphsRefuseTheDocument) {
  // Gives a list with one valid depot after a single edit, so the refusal can only come from the
  // edited field.
  const auto one = [](const std::function<void(json&)>& edit) {
    json d = depot();
    edit(d);
    return std::vector<json>{d};
  };
  const auto needing = [](const std::string& name, std::vector<std::string> needs) {
    json d = depot(name);
    d["dependsOn"] = needs;
    return d;
  };
  // A size is judged by its value and not by how it is written: 3.0 is whole and accepted, 2.5 is
  // not. 18446744073709551615 is exactly 2^64-1, the largest size that fits, while -1 and 1e30
  // fall outside the range.
  const std::string size_text =
      "Depot 'd' has a size that is not a whole number of bytes from 0 to 2^64-1";
  const std::string host_text = "Depot url of 'd' is not on an allowed host";
  // In the two-depot cycle a needs b and b needs a, so neither could ever become ready; the
  // document is refused although c is fine. In the chain without a cycle, c is reached both
  // directly from a and through b. Meeting a depot twice is allowed as long as it is not still on
  // the path being followed.
  const struct {
    const char* name;
    std::vector<json> depots;
    std::string text;  // empty: accepted
  } cases[] = {
      {"size -1", one([](json& d) { d["size"] = -1; }), size_text},
      {"size 1e30", one([](json& d) { d["size"] = 1e30; }), size_text},
      {"size 2.5", one([](json& d) { d["size"] = 2.5; }), size_text},
      {"size 2^64 - 1", one([](json& d) { d["size"] = 18446744073709551615u; }), ""},
      {"size 3.0", one([](json& d) { d["size"] = 3.0; }), ""},
      {"signatures version 0.5", one([](json& d) { d["signatures"]["version"] = 0.5; }),
       "Invalid signatures version"},
      {"one slash", one([](json& d) { d["url"] = "https:/evil.invalid/x"; }), host_text},
      {"upper-case scheme, other host", one([](json& d) { d["url"] = "HTTPS://evil.invalid/x"; }),
       host_text},
      {"allowed host as user", one([](json& d) { d["url"] = "https://h.invalid@evil.invalid/x"; }),
       host_text},
      {"ftp", one([](json& d) { d["url"] = "ftp://h.invalid/x"; }), host_text},
      {"host as scheme", one([](json& d) { d["url"] = "evil.invalid:443/x"; }), host_text},
      {"allowed host, other spelling", one([](json& d) { d["url"] = "https://H.invalid:443/x"; }),
       ""},
      {"self dependency",
       {needing("a", {"a"})},
       "Depot 'a' depends on itself through its dependencies"},
      {"two-depot cycle",
       {needing("a", {"b"}), needing("b", {"a"}), depot("c")},
       "Depot 'a' depends on itself through its dependencies"},
      {"chain without a cycle", {needing("a", {"b", "c"}), needing("b", {"c"}), depot("c")}, ""},
      {"duplicate name", {depot("a"), depot("a")}, "Depot name 'a' appears more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_shared<long_json_download_job>(context, "", request_headers());
    const auto details = job->get_details(details_document(c.depots).dump());
    if (c.text.empty()) {
      EXPECT_TRUE(details.HasValue());
      continue;
    }
    ASSERT_TRUE(details.HasError());
    EXPECT_EQ(703, details.GetError().code);
    // The job wraps the reason in a fixed opening and a final exclamation mark, so the table holds
    // only the part in between.
    EXPECT_EQ("Exception while unpacking update summary: " + c.text + "!",
              details.GetError().message);
  }
}

TEST_F(Mapping, OfflineDocumentIsParsedLikeDetailsWithoutAGroup) {
  const std::string text = details_document().dump();
  auto long_job = std::make_shared<long_json_download_job>(context, "", request_headers());
  const auto expected = long_job->get_details(text);
  auto offline = std::make_shared<offline_json_job>(context);
  const auto got = offline->process_offline_json(text);
  ASSERT_TRUE(got.HasValue());
  // Comparing the serialized bytes covers every field at once, including ones that are added to
  // the depository later.
  EXPECT_EQ(expected.Value().depository.SerializeAsString(),
            got.Value().depository.SerializeAsString());
  EXPECT_EQ("", offline->getUrl());
  EXPECT_TRUE(offline->getHeaders().empty());
  EXPECT_TRUE(group->details.empty());

  // The error is returned to the caller and also recorded on the engine, with the same code that
  // an empty details document gets.
  EXPECT_TRUE(offline->process_offline_json("").HasError());
  EXPECT_EQ(700, context->taken_errors().back().first);
}

TEST_F(Mapping, JobWhoseEngineIsGoneReportsNothing) {
  auto job = std::make_shared<long_json_download_job>(context, "", request_headers());
  auto update = std::make_shared<short_json_download_job>(context, "", request_headers());
  // The job is given a group on purpose: when no build id arrives, the cause is the missing engine
  // and not a missing receiver.
  group->add_memory_job(update);
  // This drops the last owner, which works only because the jobs do not keep their engine alive.
  context.reset();
  EXPECT_TRUE(job->get_details(details_document().dump()).HasError());
  update->process_short_json(R"({"buildId": 1, "version": "x"})");
  EXPECT_TRUE(group->build_ids.empty());
}

TEST_F(Mapping, EncryptedDocumentsParseLikePlainOnes) {
  kelv::testing::scratch_dir folder;
  const std::string tool =
      "/usr/bin/python3 " +
      quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py");
  // The seed is read from the configuration and passed to the script, so both sides use the same
  // value without a second copy in the test.
  const std::string seed = quote(kelv::configuration::servers::document_iv_seed());
  kelv::testing::write_file(folder / "payload", "abc");
  const std::string details = folder / "details.bin";
  const std::string update = folder / "update.bin";
  // Starting at -1 means that a run which never sets the status is not taken for a success.
  int status = -1;
  kelv::testing::shell_output(tool + " details --out " + quote(details) +
                                  " --build-id 41 --version 2.0 --branch main --access-group g"
                                  " --depot d /d " +
                                  quote(folder / "payload") + " --password pw --seed " + seed,
                              &status);
  ASSERT_EQ(0, status);
  kelv::testing::shell_output(tool + " update --out " + quote(update) +
                                  " --build-id 41 --version 2.0 --password pw --seed " + seed,
                              &status);
  ASSERT_EQ(0, status);

  context->set_password("pw");
  auto job = std::make_shared<long_json_download_job>(context, "", request_headers());
  const auto got = job->get_details(kelv::testing::read_file(details));
  ASSERT_TRUE(got.HasValue());
  EXPECT_EQ("41", got.Value().depository.build_id());
  EXPECT_EQ("g", got.Value().access_group);
  EXPECT_EQ("https://h.invalid/d", got.Value().depository.depots(0).url());
  // `printf` writes no newline, so the hash is taken over the same three bytes as the payload
  // file. `substr` cuts off the newline that ends the shell's output.
  EXPECT_EQ(kelv::testing::shell_output("printf abc | sha256sum | cut -c1-64").substr(0, 64),
            got.Value().depository.depots(0).mac());
  auto short_job = std::make_shared<short_json_download_job>(context, "", request_headers());
  group->add_memory_job(short_job);
  short_job->process_short_json(kelv::testing::read_file(update));
  EXPECT_EQ((std::vector<std::string>{"41"}), group->build_ids);
  EXPECT_TRUE(context->taken_errors().empty());

  // The jobs were created under the old password and fail now, so the password is read for each
  // document and not kept from construction.
  context->set_password("other");
  EXPECT_TRUE(job->get_details(kelv::testing::read_file(details)).HasError());
  short_job->process_short_json(kelv::testing::read_file(update));
  const auto errors = context->taken_errors();
  ASSERT_EQ(2u, errors.size());
  // A wrong password has no code of its own: the document simply cannot be read, which gives the
  // same 701 and 601 as garbage input.
  EXPECT_EQ(701, errors[0].first);
  EXPECT_EQ(601, errors[1].first);
}

}  // namespace
}  // namespace kelv::pipeline::testing
