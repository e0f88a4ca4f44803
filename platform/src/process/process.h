#pragma once
// Child processes with optional pipes to their standard streams.
//
//   kelv::platform::Process tool("/usr/sbin/tool");
//   tool.addArgument("--check");
//   KELV_LOG_INFO("%s\n", tool.buildCommandLine().c_str());
//   if (tool.spawn(false, {kelv::platform::Channel::STDERR})) {
//     auto err = tool.getChannel(kelv::platform::Channel::STDERR)->readAll();  // before wait()
//     bool exited = tool.wait();                                              // reaps the child
//     int code = tool.getReturnCode();                                        // -1 unless exited
//   }
//
// The child is started with posix_spawn, never through a shell and never searched along PATH.
// Tool paths the suite names by their macOS location are mapped to the program that stands in
// for them (kelv::compat::tool_path); getPath() and buildCommandLine() keep the path as given,
// and it is the child's argv[0]. The child gets exactly the environment set here (an empty map:
// an empty environment), except that a stand-in tool also gets the caller's KELV_HOST_ROOT when
// the environment set here has none, so that it sees the same machine; it starts in the working
// folder when one is set, else in the caller's current folder; the caller's own current folder is
// never changed.
//
// Pipes are made close-on-exec, so a child started by another thread never holds one open.
// Neither class logs or throws, except for allocation failures. A Process and its channels are
// used by one thread at a time. Dropping a Process neither signals nor reaps its child; its pipes
// close when the last holder of each Channel lets it go.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelv::platform {

// One pipe, made by Process::spawn for one of the child's standard streams.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // The child's stream that the pipe replaces; the value is the child's descriptor number.
  enum Type : std::uint8_t { STDIN = 0, STDOUT = 1, STDERR = 2 };
  enum IO { READ = 0, WRITE = 1 };

  // Makes the pipe; when that fails both ends stay -1.
  explicit Channel(Type type);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int getDescriptor(IO io) const;
  Type getType() const;
  bool isValid(IO io) const;
  // Closes one end; false when it was not open or close failed (the descriptor is then kept).
  bool closeDescriptor(IO io);

  // One read(2)/write(2) each: a short transfer returns its own count, a failed or interrupted
  // call returns 0. `ok`, when given, is set to count > 0.
  std::size_t read(std::byte* buffer, std::size_t size, bool* ok = nullptr) const;
  std::vector<std::byte> read(std::size_t size, bool* ok = nullptr) const;
  std::size_t write(const std::byte* buffer, std::size_t size, bool* ok = nullptr) const;
  std::size_t write(const std::vector<std::byte>& bytes, bool* ok = nullptr) const;

  // Every byte up to end of file (every writer closed its end) or the first failed read.
  // Interrupted reads are retried.
  std::vector<std::byte> readAll() const;

 private:
  int descriptors_[2] = {-1, -1};
  Type type_;
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  using Environment = std::unordered_map<std::string, std::string>;
  // Where spawnDescriptor's child holds the program it runs.
  static constexpr int kProgramDescriptor = 3;

  // An empty path; set one with setPath before spawning.
  Process();
  explicit Process(const std::string& path);
  explicit Process(std::string&& path);
  ~Process();

  void setPath(const std::string& path);
  void setPath(std::string&& path);
  void setArguments(const std::vector<std::string>& arguments);
  void setArguments(std::vector<std::string>&& arguments);
  void addArgument(const std::string& argument);
  void addArgument(std::string&& argument);
  void setWorkingDir(const std::string& dir);
  void setWorkingDir(std::string&& dir);
  void setEnvironment(const Environment& environment);
  void setEnvironment(Environment&& environment);
  void setEnvironmentVariable(const std::string& name, const std::string& value);
  void setEnvironmentVariable(const std::string& name, std::string&& value);
  void setEnvironmentVariable(std::string&& name, const std::string& value);
  void setEnvironmentVariable(std::string&& name, std::string&& value);

  const std::string& getPath() const;
  const std::vector<std::string>& getArguments() const;
  const std::string& getWorkingDir() const;
  const Environment& getEnvironment() const;
  // The value, or an empty string when the name is not set.
  const std::string& getEnvironmentVariable(const std::string& name) const;

  // Empty when the stream was not redirected by the last spawn that listed channels.
  std::shared_ptr<Channel> getChannel(Channel::Type type) const;
  // The running child's id: -1 before spawn and after wait or kill.
  int getProcessId() const;
  int getProcessInfo() const;
  // The exit status collected by the last wait that saw a normal exit; -1 otherwise.
  int getReturnCode() const;
  // The signal that ended the child, collected by the last wait; 0 when it exited normally or
  // no wait collected an end.
  int getTerminationSignal() const;

  // Each argument preceded by one blank, unquoted.
  std::string buildArguments() const;
  // The path in double quotes, then buildArguments(). For log lines only: never parsed.
  std::string buildCommandLine() const;

  // Starts the child, in a session of its own when `newSession` is set, with a fresh pipe for
  // each listed stream; unlisted streams are inherited and their slots emptied. An empty list
  // keeps the channels of an earlier spawn. Returns false when the working folder is not a folder
  // the caller may enter (nothing changed), or when the child could not be started (process id
  // -1, all channel slots empty).
  bool spawn(bool newSession, std::initializer_list<Channel::Type> channels);
  // spawn() of exactly the program open at `descriptor` instead of the file at the path, so that
  // what runs is what the caller checked through that descriptor, whatever the path names by now.
  // getPath() stays the child's argv[0]. The child inherits one descriptor besides its standard
  // streams: a copy of `descriptor` at kProgramDescriptor, which it executes as
  // "/proc/self/fd/3"; a script's interpreter reads the script through that same path. The
  // caller's descriptor stays the caller's.
  bool spawnDescriptor(int descriptor, bool newSession,
                       std::initializer_list<Channel::Type> channels);
  // Waits until the child has ended (a stopped child is waited for until it ends); true when it
  // exited normally, with its status in getReturnCode(). After kill(), reaps the signalled child
  // and returns false.
  bool wait();
  // Sends SIGTERM; the process id is -1 afterwards, but the child is still reaped by a later wait.
  bool kill();
  // spawn(false, {}) and, when that succeeds, wait().
  bool exec();

 private:
  // `programDescriptor`, when not -1, reaches the child as kProgramDescriptor.
  bool spawnProgram(const std::string& program, bool newSession,
                    std::initializer_list<Channel::Type> channels, int programDescriptor = -1);

  Environment environment_;
  std::vector<std::string> arguments_;
  std::string workingDir_;
  std::string path_;
  std::shared_ptr<Channel> channels_[3];
  int processId_ = -1;
  int returnCode_ = -1;
  int terminationSignal_ = 0;
  // A child signalled by kill() and not yet reaped.
  int killedProcessId_ = -1;
};

}  // namespace kelv::platform
