/*
 * Keeps a table of jobs by domain and label and carries out requests to load, submit, start, stop,
 * list and remove them. A request passes the permission check, its dictionary is validated, and a
 * Job enters m_jobs; start() then turns the dictionary into a Launch with prepare() and runs it
 * through launch_child(). A detached reaper thread per process records the exit and signals
 * m_ended, on which stop() and the destructor wait. m_mutex guards the table and each job's pid
 * and status; start(), stop() and forget() lock it themselves, so they must be called without it.
 * The registered operations also write each request and its outcome to a journal.
 */
#include "compat/launchd/jobs.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "compat/foundation/property_list.h"
#include "compat/launchd/daemon.h"
#include "compat/systemconfiguration/console.h"

namespace kelv::compat::launchd {

using nlohmann::json;

// The identity, dictionary and uid are filled in before the job enters the table and stay as they
// are. Only pid and last_status change later, under m_mutex; a pid of 0 means that the job is not
// running.
struct Jobs::Job {
  std::string domain;
  std::string label;
  std::string plist;  // "" for a submitted job
  json dictionary;
  uid_t uid = 0;
  pid_t pid = 0;
  int last_status = 0;
};

namespace {

constexpr char kSystem[] = "system";
// Status values as launchctl reports them.
constexpr int kNotPermitted = 1;
constexpr int kIoError = 5;
constexpr int kInvalid = 22;
constexpr int kAlreadyLoaded = 37;
constexpr int kNoDomain = 112;
constexpr int kNotFound = 113;

// The "error" key is what marks a refusal for is_refusal() and the journal. A reply that succeeds
// must not carry it, so a job that loads but fails to start reports "start_error" instead.
json refused(const std::string& text, int status) {
  return json{{"error", text}, {"status", status}};
}

bool is_refusal(const json& reply) { return reply.is_object() && reply.contains("error"); }

// A missing value and one that is not text both give "", so callers need a single test for either.
std::string text_of(const json& request, const char* key) {
  const auto found = request.find(key);
  return found != request.end() && found->is_string() ? found->get<std::string>() : "";
}

// The owner of a domain: -1 for the system domain; nothing when the text names no domain.
std::optional<uid_t> domain_owner(const std::string& domain) {
  // The largest uid_t serves as a marker for the system domain and is no real user; callers turn
  // it into uid 0 where they need an owner.
  if (domain == kSystem) return static_cast<uid_t>(-1);
  // After "gui/" come 1 to 10 digits, so the whole text is 5 to 14 characters long: "gui/501"
  // gives 501, while "gui/" and "gui/x" give nothing.
  if (domain.rfind("gui/", 0) != 0 || domain.size() == 4 || domain.size() > 14) return {};
  uid_t uid = 0;
  for (char c : domain.substr(4)) {
    if (c < '0' || c > '9') return {};
    uid = uid * 10 + static_cast<uid_t>(c - '0');
  }
  return uid;
}

// Why `peer` may not change `domain`; "" when it may.
json check_domain(const Peer& peer, const std::string& domain, bool change) {
  // A null result lets the caller go on; otherwise the refusal is ready to be sent. Any peer may
  // read the system domain, and only root may change it.
  const auto owner = domain_owner(domain);
  if (!owner) return refused("Invalid domain: " + domain, kInvalid);
  if (*owner == static_cast<uid_t>(-1)) {
    if (change && peer.uid != 0) return refused("Operation not permitted", kNotPermitted);
    return json();
  }
  uid_t console = static_cast<uid_t>(-1);
  // A user's domain exists only while that user is at the console. This test comes before the one
  // for permission, so even root gets status 112 for a user who is not there.
  if (!systemconfiguration::copy_console_user(&console) || console != *owner) {
    return refused("Domain does not exist: " + domain, kNoDomain);
  }
  if (change && peer.uid != 0 && peer.uid != *owner) {
    return refused("Operation not permitted", kNotPermitted);
  }
  return json();
}

// Reads a property list under the daemon's rules; a refusal when it breaks one.
json read_plist(const std::string& path, uid_t owner) {
  // A relative path would be resolved against the daemon's working folder and not the client's.
  if (path.empty() || path.front() != '/') return refused("Invalid path: " + path, kInvalid);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it. O_NOFOLLOW refuses a symbolic link as the last part of the path.
  unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return refused(path + ": " + std::strerror(errno), kIoError);
  struct stat info {};
  // The checks and the parser work on the same open descriptor, so replacing the path in between
  // changes nothing.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return refused(path + ": not a regular file", kIoError);
  }
  if (info.st_size > foundation::kPropertyListLimit) return refused(path + ": too large", kIoError);
  // For a domain owned by 501, files of root and of 501 pass; for the system domain the owner is
  // 0, so only root's do. Write permission for group or others refuses either: 0644 & 022 is 0,
  // but 0664 & 022 is 020.
  if ((info.st_uid != 0 && info.st_uid != owner) || (info.st_mode & 022) != 0) {
    return refused(path + ": dubious ownership or permissions", kNotPermitted);
  }
  json value;
  if (!foundation::parse_property_list(file.get(), value) || !value.is_object()) {
    return refused(path + ": not a property list", kIoError);
  }
  const auto label = value.find("Label");
  if (label == value.end() || !label->is_string() || label->get<std::string>().empty()) {
    return refused(path + ": no Label", kInvalid);
  }
  const auto program = value.find("Program");
  const auto arguments = value.find("ProgramArguments");
  bool runnable = program != value.end() && program->is_string() &&
                  program->get<std::string>().rfind('/', 0) == 0;
  // The first argument stands in for the program only when "Program" is absent. A relative
  // "Program" is refused even beside an absolute first argument.
  if (!runnable && program == value.end() && arguments != value.end() && arguments->is_array() &&
      !arguments->empty() && arguments->front().is_string() &&
      arguments->front().get<std::string>().rfind('/', 0) == 0) {
    runnable = true;
  }
  if (arguments != value.end()) {
    if (!arguments->is_array()) runnable = false;
    // prepare() converts the arguments to strings without checking them, so a single entry of
    // another type must be refused here.
    for (const auto& argument : *arguments) runnable = runnable && argument.is_string();
  }
  if (!runnable) return refused(path + ": no absolute Program", kInvalid);
  return value;
}

// Everything the child needs is worked out here beforehand, so that after a fork nothing has to be
// allocated or looked up.
struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string folder = "/";
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool new_session = false;
};

// Expects a dictionary that has passed read_plist() or the checks in submit(): without "Program"
// it takes the first argument, which must therefore exist. It fails only when the user is not
// found.
bool prepare(const json& plist, uid_t uid, bool submitted, Launch& launch) {
  const auto program = plist.find("Program");
  const auto arguments = plist.find("ProgramArguments");
  if (arguments != plist.end()) {
    for (const auto& argument : *arguments) launch.arguments.push_back(argument);
  }
  const std::string mac_program =
      program != plist.end() ? program->get<std::string>() : launch.arguments.front();
  // With "Program" alone, the program's own name becomes argv[0]. With both, "Program" is what
  // runs and the arguments are passed as given, their first entry as argv[0].
  if (launch.arguments.empty()) launch.arguments.push_back(mac_program);
  // A submission names the machine's own path (its sender built it from host paths).
  launch.program = submitted ? mac_program : host_path(mac_program);
  launch.new_session = submitted;
  // The map holds one value per name, so a variable from the dictionary replaces the default of
  // the same name instead of standing beside it.
  std::map<std::string, std::string> variables;
  for (const auto& entry : minimal_environment()) {
    // The split is at the first equals sign, so a value may contain further ones.
    const auto equals = entry.find('=');
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  if (const auto own = plist.find("EnvironmentVariables"); own != plist.end() && own->is_object()) {
    for (const auto& [name, value] : own->items()) {
      // The host root is the machine's, never a submitter's.
      if (submitted && name == "KELV_HOST_ROOT") continue;
      // A name with an equals sign in it would reach the child as a different variable: "A=B" with
      // value "c" would read as A set to "B=c".
      if (value.is_string() && !name.empty() && name.find('=') == std::string::npos) {
        variables[name] = value.get<std::string>();
      }
    }
  }
  for (const auto& [name, value] : variables) launch.environment.push_back(name + "=" + value);
  if (const auto dir = plist.find("WorkingDirectory"); dir != plist.end() && dir->is_string()) {
    std::error_code ec;
    const std::string folder = host_path(dir->get<std::string>());
    // A folder that does not exist is no error; the job then starts in "/".
    if (std::filesystem::is_directory(folder, ec)) launch.folder = folder;
  }
  launch.uid = uid;
  // Root needs no lookup: gid keeps its default of 0 and the group list holds only 0.
  if (uid == 0) {
    launch.groups = {0};
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  launch.gid = found->pw_gid;
  // `count` goes in as the room available and comes back as the number of groups. A user in 80
  // groups fails the first call, which sets it to 80 for the second; a user in 3 succeeds at once,
  // and the last resize drops the 61 unused entries.
  int count = 64;
  launch.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, found->pw_gid, launch.groups.data(), &count) < 0) {
    launch.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(found->pw_name, found->pw_gid, launch.groups.data(), &count);
  }
  launch.groups.resize(static_cast<std::size_t>(count));
  return true;
}

// A root job needs no change of user: posix_spawn, far cheaper than fork in a busy daemon.
pid_t spawn_as_daemon(const Launch& launch, std::vector<char*>& argv, std::vector<char*>& envp,
                      std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream = 0; stream < 3; ++stream) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream ? O_WRONLY : O_RDONLY,
                                     0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
  posix_spawnattr_t attributes;
  init_child_attributes(&attributes);
  if (launch.new_session) {
    // The present flags are read and added to, since setting POSIX_SPAWN_SETSID alone would switch
    // off the signal mask and defaults from init_child_attributes().
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  }
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the text is made from its result and not from
  // errno.
  const int failed =
      ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    error = std::strerror(failed);
    return -1;
  }
  return pid;
}

// Starts the prepared program; its pid, or -1 with errno's text in `error`.
pid_t launch_child(Launch& launch, std::string& error) {
  // Both arrays point into the strings of `launch`, which must stay unchanged until the child has
  // started.
  std::vector<char*> argv;
  for (auto& text : launch.arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : launch.environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  if (launch.uid == 0) return spawn_as_daemon(launch, argv, envp, error);
  unique_fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int report[2];
  // The pipe reports whether execve worked. Its ends are close-on-exec, so a successful start
  // closes the child's write end and the parent reads end of file; a failed step writes its errno
  // first.
  if (!null || ::pipe2(report, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  unique_fd report_read(report[0]);
  unique_fd report_write(report[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // The range includes SIGKILL and SIGSTOP, whose dispositions cannot be changed; those calls
    // fail and their result is ignored.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      ::sigaction(signal_number, &standard, nullptr);
    }
    int failure = 0;
    // The order matters: setting the groups and the gid needs root's privileges, which setuid()
    // gives up, so it comes last. The first step that fails ends the chain with its errno still in
    // place.
    if (::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0 || ::dup2(null.get(), 2) < 0 ||
        ::chdir(launch.folder.c_str()) != 0 ||
        ::setgroups(launch.groups.size(), launch.groups.data()) != 0 || ::setgid(launch.gid) != 0 ||
        ::setuid(launch.uid) != 0) {
      failure = errno;
    } else {
      ::execve(launch.program.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    [[maybe_unused]] auto written = ::write(report_write.get(), &failure, sizeof failure);
    ::_exit(127);
  }
  if (pid < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // The parent must close its own write end before reading, or the read would wait forever after a
  // successful start.
  report_write.reset();
  int failure = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  // A whole int means that the program did not start. The child is reaped here because no reaper
  // thread will be made for it; end of file gives 0 bytes and falls through to success.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    error = std::strerror(failure);
    return -1;
  }
  return pid;
}

std::string now() {
  timespec time{};
  ::clock_gettime(CLOCK_REALTIME, &time);
  tm parts{};
  ::gmtime_r(&time.tv_sec, &parts);
  char text[64];
  // tm counts years from 1900 and months from 0, hence the additions. Nanoseconds are cut down to
  // milliseconds: 7,900,000 becomes ".007".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                time.tv_nsec / 1000000);
  return text;
}

}  // namespace

// The grace period is how long stop() waits after SIGTERM before it sends SIGKILL.
Jobs::Jobs(std::chrono::milliseconds grace) : m_grace(grace) {}

Jobs::~Jobs() {
  // Ending the jobs lets their reapers finish. Those threads are detached and use this object's
  // lock and counter, so it may not go until the count is zero, including reapers of jobs already
  // taken out of the table.
  stop_all();
  std::unique_lock lock(m_mutex);
  m_ended.wait(lock, [this] { return m_reapers == 0; });
}

// Refuses in every case. For root it first copies the bundle's identifier and version into
// `request`, which is why that parameter is not const: the caller journals the enriched copy.
json Jobs::kext(const Peer& peer, json& request, bool load) {
  if (peer.uid != 0) return refused("Operation not permitted", kNotPermitted);
  json info;
  const std::string plist = text_of(request, "path") + "/Contents/Info.plist";
  // Without the test for an empty path, a request lacking one would read "/Contents/Info.plist" at
  // the top of the file system.
  if (!text_of(request, "path").empty() && foundation::read_property_list(plist, info) &&
      info.is_object()) {
    for (const char* key : {"CFBundleIdentifier", "CFBundleVersion"}) {
      if (info.contains(key) && info[key].is_string()) request[key] = info[key];
    }
  }
  return refused(load ? "kernel extensions cannot be loaded on this system" : "not loaded",
                 kNotPermitted);
}

void Jobs::add_operations(Daemon& daemon) {
  // The handlers registered in this method capture `this`, so the Jobs object must outlive the
  // serving of the daemon's connections.
  for (const bool load : {true, false}) {
    daemon.add_operation(load ? "kextload" : "kextunload",
                         [this, load](Connection& connection, const json& request) {
                           json journaled = request;
                           json reply = kext(connection.peer(), journaled, load);
                           journal(connection.peer(), journaled, reply);
                           return reply;
                         });
  }
  // Wraps a body that needs only the peer and the request: it runs, the outcome is journaled, and
  // the reply goes back to the daemon for sending.
  const auto add = [this, &daemon](const std::string& name, auto body) {
    daemon.add_operation(name, [this, body](Connection& connection, const json& request) {
      json reply = body(connection.peer(), request);
      journal(connection.peer(), request, reply);
      return reply;
    });
  };
  // "load" and "unload" work on the system domain whatever domain the request names. "bootstrap"
  // and "bootout" take it from the request, where a missing one becomes "" and is refused as
  // invalid.
  add("load",
      [this](const Peer& peer, const json& request) { return load(peer, kSystem, request); });
  add("unload",
      [this](const Peer& peer, const json& request) { return unload(peer, kSystem, request); });
  add("bootstrap", [this](const Peer& peer, const json& request) {
    return load(peer, text_of(request, "domain"), request);
  });
  add("bootout", [this](const Peer& peer, const json& request) {
    return unload(peer, text_of(request, "domain"), request);
  });
  add("list", [this](const Peer&, const json& request) { return list(request); });
  // Submission and removal also serve a peer whose authorization holds the right to modify
  // system daemons.
  const auto add_modifying = [this, &daemon](const std::string& name, auto body) {
    daemon.add_operation(name, [this, body](Connection& connection, const json& request) {
      // The right is looked up on the connection, so a peer other than root must have obtained it
      // there with copy_rights beforehand.
      const bool may = connection.peer().uid == 0 || connection.has_right(kModifyDaemonsRight);
      json reply = may ? body(request) : refused("Operation not permitted", kNotPermitted);
      journal(connection.peer(), request, reply);
      return reply;
    });
  };
  add_modifying("remove", [this](const json& request) { return remove(request); });
  add_modifying("submit", [this](const json& request) { return submit(request); });
  add("enable", [this](const Peer& peer, const json& request) { return enable(peer, request); });
  add("kickstart",
      [this](const Peer& peer, const json& request) { return kickstart(peer, request); });
}

json Jobs::load(const Peer& peer, const std::string& domain, const json& request) {
  if (json refusal = check_domain(peer, domain, true); !refusal.is_null()) return refusal;
  // check_domain() has already accepted the domain, so the owner is known to have a value here.
  const uid_t owner = domain == kSystem ? 0 : *domain_owner(domain);
  const std::string path = text_of(request, "plist");
  json plist = read_plist(path, owner);
  if (is_refusal(plist)) return plist;
  auto job = std::make_shared<Job>();
  job->domain = domain;
  job->label = plist["Label"].get<std::string>();
  job->plist = path;
  job->uid = owner;
  job->dictionary = std::move(plist);
  {
    // The test for a duplicate and the insertion share one lock, so of two requests for the same
    // label one is refused. The block ends before start(), which takes the lock itself.
    std::lock_guard lock(m_mutex);
    auto& labels = m_jobs[domain];
    if (labels.count(job->label)) {
      return refused("service already loaded: " + job->label, kAlreadyLoaded);
    }
    labels[job->label] = job;
  }
  const auto run_at_load = job->dictionary.find("RunAtLoad");
  if (run_at_load != job->dictionary.end() && run_at_load->is_boolean() && *run_at_load) {
    // A job that fails to start stays loaded, so the status is 0 and the reason goes along as
    // "start_error"; kickstart can try it again later.
    if (std::string error = start(job); !error.empty()) {
      return json{{"status", 0}, {"label", job->label}, {"start_error", error}};
    }
  }
  return json{{"status", 0}, {"label", job->label}};
}

json Jobs::unload(const Peer& peer, const std::string& domain, const json& request) {
  if (json refusal = check_domain(peer, domain, true); !refusal.is_null()) return refusal;
  const std::string path = text_of(request, "plist");
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [label, candidate] : m_jobs[domain]) {
      // Matching by path needs no file, so a job can be unloaded after its property list was
      // changed or deleted. Submitted jobs have no path and are passed over, even when the request
      // has none either.
      if (!candidate->plist.empty() && candidate->plist == path) job = candidate;
    }
  }
  if (!job) {
    // With no job loaded from this path, the file's label decides, which also finds a job that was
    // loaded from elsewhere.
    const json plist = read_plist(path, domain == kSystem ? 0 : *domain_owner(domain));
    if (is_refusal(plist)) return plist;
    std::lock_guard lock(m_mutex);
    const auto found = m_jobs[domain].find(plist["Label"].get<std::string>());
    if (found != m_jobs[domain].end()) job = found->second;
  }
  if (!job) return refused("Could not find specified service", kNotFound);
  return forget(job);
}

json Jobs::forget(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(m_mutex);
    auto& labels = m_jobs[job->domain];
    const auto found = labels.find(job->label);
    // The caller found the job under an earlier lock. Since then another request may have removed
    // it, or loaded a new one under its label, and the pointer comparison keeps that new job from
    // being erased.
    if (found == labels.end() || found->second != job) {
      return refused("Could not find specified service", kNotFound);
    }
    labels.erase(found);
  }
  // The job leaves the table before it is stopped, so its label is free at once and the wait for
  // its end happens without the lock.
  stop(job);
  return json{{"status", 0}, {"label", job->label}};
}

json Jobs::list(const json& request) {
  std::lock_guard lock(m_mutex);
  auto& labels = m_jobs[kSystem];
  const std::string label = text_of(request, "label");
  // A label that is not text is looked up as "", which no job carries, and so gives the not-found
  // refusal instead of the full list.
  if (request.contains("label")) {
    const auto found = labels.find(label);
    if (found == labels.end()) {
      return refused("Could not find service \"" + label + "\" in domain for system", kNotFound);
    }
    json job = found->second->dictionary;
    job["LastExitStatus"] = found->second->last_status;
    // "PID" appears only for a running job, while the full list below shows a pid of 0 for the
    // others.
    if (found->second->pid > 0) job["PID"] = found->second->pid;
    return json{{"status", 0}, {"job", job}};
  }
  json jobs = json::array();
  for (const auto& [name, job] : labels) {
    jobs.push_back(json{{"label", name}, {"pid", job->pid}, {"status", job->last_status}});
  }
  return json{{"status", 0}, {"jobs", jobs}};
}

json Jobs::remove(const json& request) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(m_mutex);
    // The lookup is by label alone, so this reaches submitted jobs as well as those loaded from a
    // file.
    const auto found = m_jobs[kSystem].find(text_of(request, "label"));
    if (found != m_jobs[kSystem].end()) job = found->second;
  }
  if (!job) return refused("Could not find specified service", kNotFound);
  return forget(job);
}

json Jobs::submit(const json& request) {
  const auto found = request.find("job");
  if (found == request.end() || !found->is_object()) return refused("No job", kInvalid);
  const json& dictionary = *found;
  const std::string label = text_of(dictionary, "Label");
  const std::string program = text_of(dictionary, "Program");
  const auto arguments = dictionary.find("ProgramArguments");
  // "Program" is required here; unlike in a property list, the first argument does not replace it.
  // The other checks ensure the types that prepare() relies on.
  bool valid = !label.empty() && program.rfind('/', 0) == 0;
  if (arguments != dictionary.end()) {
    valid = valid && arguments->is_array();
    for (const auto& argument : *arguments) valid = valid && argument.is_string();
  }
  if (const auto variables = dictionary.find("EnvironmentVariables");
      variables != dictionary.end()) {
    valid = valid && variables->is_object();
  }
  if (!valid) return refused("Invalid job", kInvalid);
  // Two fields keep their defaults on purpose: the empty plist path tells start() that this is a
  // submission, and uid 0 makes it run as root.
  auto job = std::make_shared<Job>();
  job->domain = kSystem;
  job->label = label;
  job->dictionary = dictionary;
  {
    std::lock_guard lock(m_mutex);
    auto& labels = m_jobs[kSystem];
    if (labels.count(label)) return refused("service already loaded: " + label, kAlreadyLoaded);
    labels[label] = job;
  }
  const auto run_at_load = dictionary.find("RunAtLoad");
  if (run_at_load != dictionary.end() && run_at_load->is_boolean() && *run_at_load) {
    if (std::string error = start(job); !error.empty()) {
      return json{{"status", 0}, {"label", label}, {"start_error", error}};
    }
  }
  return json{{"status", 0}, {"label", label}};
}

// "system/<label>" or "gui/<uid>/<label>" split into domain and label; false for anything else.
static bool split_target(const std::string& target, std::string& domain, std::string& label) {
  // The last slash divides the two parts: "gui/501/a.b" gives "gui/501" and "a.b". "system/" has
  // no label, and "system/a/b" would need a domain "system/a", so both fail.
  const auto slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return false;
  domain = target.substr(0, slash);
  label = target.substr(slash + 1);
  return domain_owner(domain).has_value();
}

json Jobs::enable(const Peer& peer, const json& request) {
  std::string domain;
  std::string label;
  if (!split_target(text_of(request, "target"), domain, label)) {
    return refused("Invalid service target", kInvalid);
  }
  if (json refusal = check_domain(peer, domain, true); !refusal.is_null()) return refusal;
  std::lock_guard lock(m_mutex);
  // This only records the flag: the label need not be loaded, and nothing is started.
  m_enabled[domain + "/" + label] = true;
  return json{{"status", 0}};
}

json Jobs::kickstart(const Peer& peer, const json& request) {
  std::string domain;
  std::string label;
  if (!split_target(text_of(request, "target"), domain, label)) {
    return refused("Invalid service target", kInvalid);
  }
  if (json refusal = check_domain(peer, domain, true); !refusal.is_null()) return refusal;
  std::shared_ptr<Job> job;
  pid_t running = 0;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_jobs[domain].find(label);
    if (found != m_jobs[domain].end()) job = found->second;
    running = job ? job->pid : 0;
  }
  if (!job) return refused("Could not find service \"" + label + "\"", kNotFound);
  const auto kill = request.find("kill");
  // A running job is left alone and its pid returned, unless "kill" is the boolean true.
  if (running > 0 && !(kill != request.end() && kill->is_boolean() && *kill)) {
    return json{{"status", 0}, {"pid", running}};
  }
  // stop() returns only once the old process has been reaped, so start() does not find it still
  // running and return without doing anything.
  if (running) stop(job);
  if (std::string error = start(job); !error.empty()) return refused(error, kIoError);
  std::lock_guard lock(m_mutex);
  // The pid is read again under the lock; it is already 0 if the program has ended in the
  // meantime.
  return json{{"status", 0}, {"pid", job->pid}};
}

// Returns "" on success, and also when the job is already running; any other text is the reason
// for the failure.
std::string Jobs::start(const std::shared_ptr<Job>& job) {
  Launch launch;
  if (!prepare(job->dictionary, job->uid, job->plist.empty(), launch)) return "unknown user";
  std::unique_lock lock(m_mutex);
  // The lock is held from this test until the pid is stored, so two requests cannot both launch
  // the job.
  if (job->pid > 0) return "";
  std::string error;
  const pid_t pid = launch_child(launch, error);
  if (pid < 0) return launch.program + ": " + error;
  job->pid = pid;
  // The count goes up under the lock before the thread exists, so the destructor cannot miss a
  // reaper that has yet to run.
  ++m_reapers;
  std::thread([this, job, pid] {
    siginfo_t info{};
    // Waits without reaping, so that the pid stays the job's while a stop may still signal it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // Reaping and clearing the pid happen under one lock. stop() sends its signals under the same
    // lock, so it cannot hit a process that was given the number after this one was reaped.
    std::lock_guard lock(m_mutex);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (job->pid == pid) job->pid = 0;
    // An exit code is kept as it is and a signal as its negative: exit(3) gives 3, an end by
    // SIGTERM gives -15.
    job->last_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    --m_reapers;
    m_ended.notify_all();
  }).detach();
  return "";
}

void Jobs::stop(const std::shared_ptr<Job>& job) {
  std::unique_lock lock(m_mutex);
  // The waits below compare with this pid and not with 0, because another request may restart the
  // job before this thread wakes, and the new pid would otherwise look like the old process still
  // running.
  const pid_t pid = job->pid;
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waiting releases the lock, which the reaper needs in order to clear the pid.
  if (!m_ended.wait_for(lock, m_grace, [&] { return job->pid != pid; })) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait has no time limit.
    m_ended.wait(lock, [&] { return job->pid != pid; });
  }
}

void Jobs::stop_all() {
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [domain, labels] : m_jobs) {
      for (auto& [label, job] : labels) all.push_back(job);
    }
    // The table is emptied first, so later requests no longer find these jobs; `all` keeps them
    // alive until they have stopped.
    m_jobs.clear();
  }
  // Every job gets SIGTERM before any is waited for, so they wind down side by side: ten jobs that
  // need a second each take about one second and not ten.
  for (const auto& job : all) {
    std::lock_guard lock(m_mutex);
    if (job->pid > 0) ::kill(job->pid, SIGTERM);
  }
  for (const auto& job : all) stop(job);
}

void Jobs::journal(const Peer& peer, const json& request, const json& reply) {
  json arguments = request;
  // The operation has a field of its own in the line, so it is taken out of the arguments.
  arguments.erase("op");
  const json line = {
      {"time", now()},
      {"op", text_of(request, "op")},
      {"arguments", arguments},
      {"peer", {{"uid", peer.uid}, {"pid", peer.pid}, {"executable", peer.executable}}},
      {"outcome", is_refusal(reply) ? json(reply["error"]) : json("ok")}};
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const std::string path = host_path("/var/log/kelv-launchd.log");
  // The journal has its own lock, so a slow disk does not hold up requests that need the job
  // table.
  std::lock_guard lock(m_journal);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The file is opened anew for each line, so one that was moved away is simply created again. If
  // it cannot be opened, the line is dropped and the request is answered as usual.
  unique_fd file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file) [[maybe_unused]]
    auto written = ::write(file.get(), text.data(), text.size());
}

}  // namespace kelv::compat::launchd
