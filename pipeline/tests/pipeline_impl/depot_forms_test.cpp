// The depot road started by download_updates: a capsule's forms falling back to one another and
// failed attempts retried, told by the server's log and ending UPDATE_READY with the depot's
// folder equal to its source; and the progress of a download whose total is not known.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <utility>

#include "depot_road_fixture.h"

namespace kelv::pipeline::testing {
namespace {

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

class DepotForms : public depot_road_test {
 protected:
  // An engine over the store as it is, with `next` stored as the next build, served by
  // serve_with_redirect_targets: its "allowed" listener is a pipeline host beside "main".
  std::shared_ptr<pipeline_impl> engine_over_store(const forged_build& next,
                                                   pipeline_feature_flags flags) {
    auto config = configuration(flags);
    config->allowed_hosts.push_back(server->url("allowed", ""));
    storage = pipeline_storage::build_default_storage(config);
    storage->prepare();
    storage->store_as_next(depository(next));
    return build_engine(config);
  }

  // The server with the places a redirect may point to: "allowed", a pipeline host; "off", a host
  // off the pipeline's list; "plain", http.
  void serve_with_redirect_targets(const std::string& script) {
    server = std::make_unique<kelv::testing::test_server>(
        www.path(),
        std::vector<kelv::testing::test_server::listener>{{"main", "tls13", "127.0.0.1"},
                                                          {"allowed", "tls13", "127.0.0.2"},
                                                          {"off", "tls13", "127.0.0.3"},
                                                          {"plain", "plain", "127.0.0.1"}},
        script);
    ASSERT_TRUE(server->running());
  }

  fast_retries retries;
};

struct form_case {
  const char* name;
  bool xdelta;
  const char* script;  // faults; "@DELTA", "@XZ" and "@HALF" stand for the paths and half the ".xz"
  const char* prepare;  // shell line in the new build's depot folder; may be empty
  // Suffixes of B, "D" for the delta's; "<listener>:" before one a listener other than "main"
  // answered.
  std::vector<std::string> requests;
  int retry_result;          // 0: no retry expected
  const char* refused = "";  // the start of the refused redirect's location; empty when none is
};

void PrintTo(const form_case& c, std::ostream* out) { *out << c.name; }

const form_case kFormCases[] = {
    {"DeltaPatched", true, "{}", "", {"D"}, 0},
    {"Delta404ToXz", true, R"({"@DELTA": [{"status": 404}]})", "", {"D", ".xz"}, 0},
    {"DeltaFlippedToXz", true, "{}", "flip B.delta-*", {"D", ".xz"}, 0},
    {"Xz404ToPlain", false, R"({"@XZ": [{"status": 404}]})", "", {".xz", ""}, 0},
    {"XzFlippedToPlain", false, "{}", "flip B.xz", {".xz", ""}, 0},
    {"XzPastSizeToPlain", false, "{}", "(cat B; echo more) | xz -c > B.xz", {".xz", ""}, 0},
    {"XzCutAfterHalfRetried", false, R"({"@XZ": [{"close_after": @HALF}]})", "", {".xz", ".xz"}, 4},
    {"XzServerErrorRetried", false, R"({"@XZ": [{"status": 500}]})", "", {".xz", ".xz"}, 1},
    {"XzRedirectedOffTheAllowedHostsToPlain",
     false,
     R"({"@XZ": [{"status": 302, "location": "https://127.0.0.3:{off}@XZ"}]})",
     "",
     {".xz", ""},
     0,
     "https://127.0.0.3:"},
    {"XzRedirectedToHttpToPlain",
     false,
     R"({"@XZ": [{"status": 302, "location": "http://127.0.0.1:{plain}@XZ"}]})",
     "",
     {".xz", ""},
     0,
     "http://127.0.0.1:"},
    {"XzRedirectedToAnAllowedHost",
     false,
     R"({"@XZ": [{"status": 302, "location": "https://127.0.0.2:{allowed}@XZ"}]})",
     "",
     {".xz", "allowed:.xz"},
     0},
};

class DepotFormRun : public DepotForms, public ::testing::WithParamInterface<form_case> {};

// The installed build 1001 (B required, its capsule cached) and the next build 1002, whose B
// differs a little: download_updates fetches B in the forms the case leaves and ends ready.
TEST_P(DepotFormRun, DownloadUpdatesFallsBackOrRetriesUntilTheBuildIsReady) {
  const form_case& c = GetParam();
  const std::string flip =
      "flip() { printf '\\x5a' | dd of=\"$1\" bs=1 seek=$(( $(stat -c %s \"$1\") / 2 )) "
      "conv=notrunc status=none; }; ";
  make_tree(src + "/B", {{"blob", noise(512 * 1024, 2)}, {"note", "B\n"}});
  const std::string options = "--required B --record-xz --access-key " + quote(access_key);
  const auto old_build = forge_build(www.path(), "1001", key, {{"B", src + "/B"}}, options);
  serve();
  {
    auto first = engine(old_build);
    ASSERT_TRUE(first->modify_state(updates::Status_State_NO_UPDATES,
                                    updates::Status_State_UPDATE_AVAILABLE));
    first->download_updates();
    ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
    first->promote_build();
  }
  server.reset();
  forge_run("cp -a " + quote(www.path()) + " " + quote(work.path() + "/old"));
  make_tree(src + "/B", {{"note", "B, second version\n"}});
  const auto build = forge_build(www.path(), "1002", key, {{"B", src + "/B"}},
                                 options + " --previous " + quote(work.path() + "/old"));
  const std::string folder = www.path() + "/depots/1002";
  const std::string delta = ".delta-" + old_build.mac("B");
  const auto xz_size = std::filesystem::file_size(build.file(build.url("B") + ".xz"));
  const std::string half = std::to_string(xz_size / 2);

  if (*c.prepare) forge_run("cd " + quote(folder) + " && " + flip + c.prepare);
  std::string script = replace_all(c.script, "@DELTA", build.url("B") + delta);
  script = replace_all(script, "@XZ", build.url("B") + ".xz");
  serve_with_redirect_targets(replace_all(script, "@HALF", half));
  pipeline_feature_flags flags;
  flags.xdelta_enabled = c.xdelta;
  recorder.clear();
  auto e = engine_over_store(build, flags);
  ASSERT_TRUE(
      e->modify_state(updates::Status_State_NO_UPDATES, updates::Status_State_UPDATE_AVAILABLE));
  EXPECT_EQ(e->download_updates(), updates::Status_State_UPDATE_DOWNLOADING);
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));

  std::vector<std::string> expected;
  for (const auto& r : c.requests) {
    const auto colon = r.find(':');
    const std::string listener = colon == std::string::npos ? "" : r.substr(0, colon + 1);
    const std::string suffix = colon == std::string::npos ? r : r.substr(colon + 1);
    expected.push_back(listener + "B" + (suffix == "D" ? delta : suffix));
  }
  EXPECT_EQ(capsule_requests(build), expected);
  // A refused redirect is logged with its location; a followed one is not logged as refused.
  const std::string refusal = std::string("Downloader: Refused redirect to '") + c.refused;
  const auto lines = log.lines();
  EXPECT_EQ(
      std::any_of(lines.begin(), lines.end(),
                  [&](const std::string& line) { return line.find(refusal) != std::string::npos; }),
      *c.refused != '\0')
      << refusal;
  EXPECT_EQ(differences("1002", "B"), "");
  EXPECT_EQ(e->find_depot("1002", "B").state(), updates::Depot_State_PRESENT);

  // While downloading, the owner sees each failed attempt's cool-down count down.
  std::vector<std::pair<int, unsigned>> countdown;
  for (const auto& s : recorder.statuses()) {
    if (s.state() != updates::Status_State_UPDATE_DOWNLOADING) continue;
    const std::pair<int, unsigned> seen{s.error_code(), s.retry_countdown()};
    if (countdown.empty() || countdown.back() != seen) countdown.push_back(seen);
  }
  std::vector<std::pair<int, unsigned>> expected_countdown = {{0, 0}};
  if (c.retry_result != 0) {
    for (unsigned s = 10; s >= 1; --s) expected_countdown.emplace_back(c.retry_result, s);
    expected_countdown.emplace_back(0, 0);
  }
  EXPECT_EQ(countdown, expected_countdown);
  if (c.retry_result == 4) {
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().dump().find("Range: bytes=" + half + "-"), std::string::npos)
        << requests.back().dump();
  }
  EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
  e.reset();
  server.reset();
}

INSTANTIATE_TEST_SUITE_P(Forms, DepotFormRun, ::testing::ValuesIn(kFormCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A depot recorded with size 0, served without a length: the run's total stays 0 while bytes
// arrive, and the share reported is 0 %.
TEST_F(DepotForms, ADownloadWithATotalOfZeroIsAtZeroPercent) {
  make_tree(src + "/B", {{"note", "B\n"}});
  auto build = forge_build(www.path(), "1001", key, {{"B", src + "/B"}},
                           "--record-xz --access-key " + quote(access_key));
  build.details["depots"][0]["size"] = 0;
  serve(R"({"/depots/1001/B.xz": [{"endless": true}]})");
  auto e = engine(build);
  pipeline_impl_depot_access::download(*e, {"B"});
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    for (const auto& s : recorder.statuses()) {
      if (s.has_progress() && s.progress().download_size() != 0) return true;
    }
    return false;
  }));
  e->stop();
  int reports = 0;
  for (const auto& s : recorder.statuses()) {
    if (!s.has_progress() || s.progress().type() != updates::Status_ProgressType_DOWNLOAD) continue;
    EXPECT_EQ(s.progress().expected_size(), 0u);
    EXPECT_EQ(s.progress().percent(), 0.0f);
    ++reports;
  }
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return e->find_depot("1001", "B").state() == updates::Depot_State_REQUESTED; }));
  EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
}

}  // namespace
}  // namespace kelv::pipeline::testing
