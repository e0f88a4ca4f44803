#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "compat/core/host.h"
#include "compat/core/memory.h"
#include "compat/core/unique_fd.h"

namespace kelv::platform {

// ---------------------------------------------------------------------------------------------
// Channel

Channel::Channel(Type type) : type_(type) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    descriptors_[READ] = fds[0];
    descriptors_[WRITE] = fds[1];
  }
}

Channel::~Channel() {
  closeDescriptor(READ);
  closeDescriptor(WRITE);
}

int Channel::getDescriptor(IO io) const { return descriptors_[io]; }
Channel::Type Channel::getType() const { return type_; }
bool Channel::isValid(IO io) const { return descriptors_[io] != -1; }

bool Channel::closeDescriptor(IO io) {
  if (descriptors_[io] == -1) return false;
  if (::close(descriptors_[io]) != 0) return false;
  descriptors_[io] = -1;
  return true;
}

std::size_t Channel::read(std::byte* buffer, std::size_t size, bool* ok) const {
  const ssize_t n = ::read(descriptors_[READ], buffer, size);
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (ok) *ok = count > 0;
  return count;
}

std::vector<std::byte> Channel::read(std::size_t size, bool* ok) const {
  std::vector<std::byte> bytes(size);
  bytes.resize(read(bytes.data(), bytes.size(), ok));
  return bytes;
}

std::size_t Channel::write(const std::byte* buffer, std::size_t size, bool* ok) const {
  const ssize_t n = ::write(descriptors_[WRITE], buffer, size);
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (ok) *ok = count > 0;
  return count;
}

std::size_t Channel::write(const std::vector<std::byte>& bytes, bool* ok) const {
  return write(bytes.data(), bytes.size(), ok);
}

std::vector<std::byte> Channel::readAll() const {
  // A pipe holds 64 KiB; reading what it holds in one call keeps the reader from waking once per
  // few hundred bytes of a large output.
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::byte> result;
  std::size_t size = 0;
  for (;;) {
    // Read straight into the result: the vector grows geometrically.
    if (result.size() < size + kChunk) {
      const std::size_t grown = std::max(result.size() * 2, size + kChunk);
      result.reserve(grown);
      kelv::compat::prefer_large_pages(result.data(), result.capacity());
      result.resize(grown);
    }
    const ssize_t n = ::read(descriptors_[READ], result.data() + size, kChunk);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;  // a signal is not the end of the child's output
    } else {
      result.resize(size);
      return result;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Process

namespace {

const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

// A folder the caller may enter: the child's chdir would fail otherwise.
bool canEnter(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

// Reaps `pid`, riding out signals; false when waitpid failed. Stopped children are not reported
// without WUNTRACED, so this returns only once the child has ended.
bool reap(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Process::Process() = default;
Process::Process(const std::string& path) : path_(path) {}
Process::Process(std::string&& path) : path_(std::move(path)) {}
Process::~Process() = default;

void Process::setPath(const std::string& path) { path_ = path; }
void Process::setPath(std::string&& path) { path_ = std::move(path); }
void Process::setArguments(const std::vector<std::string>& arguments) { arguments_ = arguments; }
void Process::setArguments(std::vector<std::string>&& arguments) {
  arguments_ = std::move(arguments);
}
void Process::addArgument(const std::string& argument) { arguments_.push_back(argument); }
void Process::addArgument(std::string&& argument) { arguments_.push_back(std::move(argument)); }
void Process::setWorkingDir(const std::string& dir) { workingDir_ = dir; }
void Process::setWorkingDir(std::string&& dir) { workingDir_ = std::move(dir); }
void Process::setEnvironment(const Environment& environment) { environment_ = environment; }
void Process::setEnvironment(Environment&& environment) { environment_ = std::move(environment); }

void Process::setEnvironmentVariable(const std::string& name, const std::string& value) {
  environment_[name] = value;
}
void Process::setEnvironmentVariable(const std::string& name, std::string&& value) {
  environment_[name] = std::move(value);
}
void Process::setEnvironmentVariable(std::string&& name, const std::string& value) {
  environment_.insert_or_assign(std::move(name), value);
}
void Process::setEnvironmentVariable(std::string&& name, std::string&& value) {
  environment_.insert_or_assign(std::move(name), std::move(value));
}

const std::string& Process::getPath() const { return path_; }
const std::vector<std::string>& Process::getArguments() const { return arguments_; }
const std::string& Process::getWorkingDir() const { return workingDir_; }
const Process::Environment& Process::getEnvironment() const { return environment_; }

const std::string& Process::getEnvironmentVariable(const std::string& name) const {
  auto it = environment_.find(name);
  return it == environment_.end() ? emptyString() : it->second;
}

std::shared_ptr<Channel> Process::getChannel(Channel::Type type) const {
  const auto index = static_cast<unsigned>(type);
  return index < 3 ? channels_[index] : nullptr;
}

int Process::getProcessId() const { return processId_; }
int Process::getProcessInfo() const { return processId_; }
int Process::getReturnCode() const { return returnCode_; }
int Process::getTerminationSignal() const { return terminationSignal_; }

std::string Process::buildArguments() const {
  std::string text;
  for (const auto& argument : arguments_) {
    text += ' ';
    text += argument;
  }
  return text;
}

std::string Process::buildCommandLine() const { return "\"" + path_ + "\"" + buildArguments(); }

bool Process::spawn(bool newSession, std::initializer_list<Channel::Type> channels) {
  return spawnProgram(kelv::compat::tool_path(path_), newSession, channels);
}

bool Process::spawnDescriptor(int descriptor, bool newSession,
                              std::initializer_list<Channel::Type> channels) {
  if (descriptor < 0) return false;
  // The child holds the program open as its first descriptor past the standard streams, without
  // close-on-exec, and executes it through that: a script's interpreter is handed the same path
  // and opens the very file that was checked. A descriptor below that number is copied up first,
  // so that the standard streams set up for the child cannot cover it.
  kelv::compat::unique_fd raised;
  int source = descriptor;
  if (descriptor < kProgramDescriptor) {
    raised.reset(::fcntl(descriptor, F_DUPFD_CLOEXEC, kProgramDescriptor));
    if (!raised) return false;
    source = raised.get();
  }
  return spawnProgram("/proc/self/fd/" + std::to_string(kProgramDescriptor), newSession, channels,
                      source);
}

bool Process::spawnProgram(const std::string& program, bool newSession,
                           std::initializer_list<Channel::Type> channels, int programDescriptor) {
  // Checked before anything is made, so that a refusal leaves the object as it was.
  if (!workingDir_.empty() && !canEnter(workingDir_)) return false;

  std::vector<char*> argv;
  argv.reserve(arguments_.size() + 2);
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (const auto& argument : arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envTexts;
  envTexts.reserve(environment_.size() + 1);
  for (const auto& [name, value] : environment_) envTexts.push_back(name + "=" + value);
  // A stand-in tool has to see the same machine as its caller: it gets the caller's host root
  // (that variable only) unless the environment set here names one.
  if (program != path_ && environment_.count("KELV_HOST_ROOT") == 0) {
    if (const char* root = std::getenv("KELV_HOST_ROOT")) {
      envTexts.push_back(std::string("KELV_HOST_ROOT=") + root);
    }
  }
  std::vector<char*> envp;  // built once every text exists, so the pointers stay valid
  envp.reserve(envTexts.size() + 1);
  for (auto& text : envTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  processId_ = -1;

  SpawnSetup setup;
  if (newSession) {
    short flags = 0;
    ::posix_spawnattr_getflags(&setup.attributes_, &flags);
    ::posix_spawnattr_setflags(&setup.attributes_, flags | POSIX_SPAWN_SETSID);
  }
  if (!workingDir_.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, workingDir_.c_str());
  }

  bool pipesMade = true;
  if (channels.size() != 0) {
    for (const auto type : {Channel::STDIN, Channel::STDOUT, Channel::STDERR}) {
      bool listed = false;
      for (const auto wanted : channels) listed = listed || wanted == type;
      if (!listed) {
        channels_[type].reset();
        continue;
      }
      auto channel = std::make_shared<Channel>(type);
      // The child's end goes onto its standard stream; both ends are close-on-exec, so nothing
      // else of the pipe reaches the child.
      const auto childEnd = type == Channel::STDIN ? Channel::READ : Channel::WRITE;
      if (!channel->isValid(Channel::READ) || !channel->isValid(Channel::WRITE)) {
        pipesMade = false;
      } else {
        ::posix_spawn_file_actions_adddup2(&setup.actions_, channel->getDescriptor(childEnd), type);
      }
      channels_[type] = std::move(channel);
    }
  }

  if (programDescriptor >= 0) {
    // After the standard streams: the pipe ends they came from may sit on that number. The same
    // number on both sides clears close-on-exec; every later descriptor is closed.
    ::posix_spawn_file_actions_adddup2(&setup.actions_, programDescriptor, kProgramDescriptor);
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, kProgramDescriptor + 1);
  }

  pid_t pid = -1;
  const bool started =
      pipesMade && ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_,
                                 argv.data(), envp.data()) == 0;
  if (!started) {
    for (auto& channel : channels_) channel.reset();
    processId_ = -1;
    return false;
  }
  processId_ = pid;

  // Keep only the parent's ends, so that the child's exit shows as end of file.
  if (channels_[Channel::STDIN]) channels_[Channel::STDIN]->closeDescriptor(Channel::READ);
  if (channels_[Channel::STDOUT]) channels_[Channel::STDOUT]->closeDescriptor(Channel::WRITE);
  if (channels_[Channel::STDERR]) channels_[Channel::STDERR]->closeDescriptor(Channel::WRITE);
  return true;
}

bool Process::wait() {
  if (processId_ == -1) {
    if (killedProcessId_ == -1) return false;
    int status = 0;
    reap(killedProcessId_, &status);
    killedProcessId_ = -1;
    return false;
  }
  int status = 0;
  const bool reaped = reap(processId_, &status);
  processId_ = -1;
  returnCode_ = -1;
  terminationSignal_ = 0;
  if (!reaped) return false;
  if (WIFSIGNALED(status)) terminationSignal_ = WTERMSIG(status);
  if (WIFEXITED(status)) {
    returnCode_ = WEXITSTATUS(status);
    return true;
  }
  return false;
}

bool Process::kill() {
  if (processId_ == -1) return false;
  const bool sent = ::kill(processId_, SIGTERM) == 0;
  killedProcessId_ = processId_;
  processId_ = -1;
  return sent;
}

bool Process::exec() {
  if (!spawn(false, {})) return false;
  return wait();
}

}  // namespace kelv::platform
