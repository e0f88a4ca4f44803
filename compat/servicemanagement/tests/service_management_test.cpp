/*
 * Runs real jobs through a kelv-launchd daemon on a scratch host root and checks what they leave
 * behind. The fixture starts the daemon, authorize obtains rights, and script_job writes a shell
 * script that reports its user, session, process id and environment to a file. The tests poll for
 * that file, then read it line by line. One test covers rights, duplicate labels and the job's
 * surroundings, the other the removal of a job that will not stop by itself.
 */
#include "compat/servicemanagement/service_management.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "compat/launchd/daemon.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/job_daemon.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/wait.h"

namespace launchd = kelv::compat::launchd;
namespace sec = kelv::compat::security;
namespace sm = kelv::compat::servicemanagement;
using kelv::testing::read_file;
using kelv::testing::wait_for;
using kelv::testing::write_file;
using namespace std::chrono_literals;

namespace {

// Shared by the jobs of both tests, which is what lets them probe a taken label and a freed one.
constexpr char kLabel[] = "com.kelv.test.job";
// Handed to the daemon as its grace; the removal test uses it as the least time a stubborn job may
// take to end.
constexpr auto kGrace = 300ms;

// kelv-launchd with its jobs on the scratch host root, policy grant.
class SubmitTest : public ::testing::Test {
 protected:
  // The host facts are written before the daemon starts. The mode 0755 lets the unprivileged child
  // of the first test reach into the scratch root.
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    root.write_facts(R"({"authorization": "grant"})");
    ::chmod(root.path().c_str(), 0755);
    daemon = std::make_unique<kelv::testing::job_daemon>(kGrace);
    ASSERT_TRUE(daemon->listening());
  }

  // A fresh authorization holding `rights`; null when it could not be had.
  static sec::AuthorizationRef authorize(std::vector<const char*> rights) {
    // The caller owns the returned reference and frees it; when the rights are refused it is freed
    // here.
    sec::AuthorizationRef ref = nullptr;
    if (sec::AuthorizationCreate(nullptr, nullptr, 0, &ref) != 0) return nullptr;
    std::vector<sec::AuthorizationItem> items;
    for (const char* right : rights) items.push_back({right, 0, nullptr, 0});
    // `set` only points into `items`, so the vector must be complete before this line and outlive
    // the call below.
    sec::AuthorizationRights set{static_cast<std::uint32_t>(items.size()), items.data()};
    if (sec::AuthorizationCopyRights(ref, &set, nullptr, 19, nullptr) != 0) {
      sec::AuthorizationFree(ref, 0);
      return nullptr;
    }
    return ref;
  }

  // A script job that records what it got in `report`; `first` runs before, `then` after.
  sm::JobDictionary script_job(const std::string& report, const std::string& first = "",
                               const std::string& then = "") {
    // The report is written under a temporary name and then moved into place, so a test that sees
    // the file exist reads it whole. Its lines are the user id, the session id, the process id,
    // then the environment.
    const std::string script = root / "job.sh";
    write_file(script, "#!/bin/sh\n" + first + "{ id -u; ps -o sid= -p $$; echo $$; env; } > '" +
                           report + ".tmp'\nmv '" + report + ".tmp' '" + report + "'\n" + then);
    ::chmod(script.c_str(), 0755);
    return sm::JobDictionary{kLabel, script, {}, true, {}};
  }

  // Members are destroyed in reverse order, so the daemon goes before the scratch root its jobs
  // live in.
  kelv::testing::host_root root;
  std::unique_ptr<kelv::testing::job_daemon> daemon;
};

TEST_F(SubmitTest, SubmittedJobRunsAsRootInItsOwnSessionWithTheDaemonsHostRoot) {
  const std::string report = root / "report";
  auto job = script_job(report);
  // The job asks for a host root of its own; the checks at the end show that the daemon's value
  // wins.
  job.environment = {{"APP_LANGUAGE", "de"}, {"KELV_HOST_ROOT", "/elsewhere"}};
  // The returned number tells which step failed: 1 for the attempt without the right, 2 for the
  // submission, 3 for the duplicate label.
  const int code = kelv::testing::run_as_nobody([&] {
    // Without the right a non-root peer may neither submit nor remove.
    sec::AuthorizationRef admin = authorize({launchd::kAdminRight});
    std::string error;
    if (!admin || sm::SMJobSubmit(sm::kSMDomainSystemLaunchd, job, admin, &error) ||
        error != "Operation not permitted" ||
        sm::SMJobRemove(sm::kSMDomainSystemLaunchd, kLabel, admin, true, nullptr)) {
      return 1;
    }
    sec::AuthorizationFree(admin, 0);
    sec::AuthorizationRef modify = authorize({launchd::kAdminRight, launchd::kModifyDaemonsRight});
    if (!modify || !sm::SMJobSubmit(sm::kSMDomainSystemLaunchd, job, modify, &error)) return 2;
    // A label that is taken is refused.
    if (sm::SMJobSubmit(sm::kSMDomainSystemLaunchd, job, modify, nullptr)) return 3;
    sec::AuthorizationFree(modify, 0);
    return 0;
  });
  ASSERT_EQ(code, 0);
  // The job outlives its submitter.
  ASSERT_TRUE(wait_for([&] { return ::access(report.c_str(), F_OK) == 0; }, 10s));
  std::istringstream lines(read_file(report));
  std::string uid, sid, pid;
  std::getline(lines, uid);
  std::getline(lines, sid);
  std::getline(lines, pid);
  EXPECT_EQ(uid, "0");
  // A process whose session id equals its own process id leads that session. Comparing as numbers
  // ignores the padding that ps may put before the id.
  EXPECT_EQ(std::stoi(sid), std::stoi(pid));
  const std::string environment = read_file(report);
  // The newlines on both sides make the search match a whole line, not the tail of another
  // variable. Even the first variable has one before it, from the process id line.
  EXPECT_NE(environment.find("\nAPP_LANGUAGE=de\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("\nKELV_HOST_ROOT=" + root.path() + "\n"), std::string::npos)
      << environment;
  EXPECT_EQ(environment.find("/elsewhere"), std::string::npos) << environment;
}

TEST_F(SubmitTest, RemovalEndsAJobThatIgnoresSigtermBeforeTheReply) {
  sec::AuthorizationRef ref = authorize({launchd::kAdminRight, launchd::kModifyDaemonsRight});
  ASSERT_TRUE(ref);
  const std::string report = root / "stubborn";
  // The script ignores SIGTERM before it reports and loops for ever after, so once the report
  // exists only SIGKILL can end it.
  ASSERT_TRUE(sm::SMJobSubmit(
      sm::kSMDomainSystemLaunchd,
      script_job(report, "trap '' TERM\n", "while :; do sleep 0.05; done\n"), ref, nullptr));
  ASSERT_TRUE(wait_for([&] { return ::access(report.c_str(), F_OK) == 0; }, 10s));
  std::istringstream lines(read_file(report));
  std::string skip, pid;
  // The user and session ids are read only to get to the third line, the process id.
  std::getline(lines, skip);
  std::getline(lines, skip);
  std::getline(lines, pid);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sm::SMJobRemove(sm::kSMDomainSystemLaunchd, kLabel, ref, true, nullptr));
  // The job cannot end before the grace is over, so a quicker reply would mean that removal did
  // not wait for it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kGrace);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // gone (and reaped) by the time of the reply
  std::string error;
  // The first removal has already taken the label away, so a second one finds no such job.
  EXPECT_FALSE(sm::SMJobRemove(sm::kSMDomainSystemLaunchd, kLabel, ref, true, &error));
  EXPECT_EQ(error, "Could not find specified service");
  // The label is free again.
  EXPECT_TRUE(
      sm::SMJobSubmit(sm::kSMDomainSystemLaunchd, script_job(root / "again"), ref, nullptr));
  sec::AuthorizationFree(ref, 0);
}

}  // namespace
