#pragma once
// Jobs: units of work that a JobQueue runs on its own threads.
//
// A job is owned through std::unique_ptr from creation until it has run (or until a crash record
// that holds it is destroyed). `execute(cancelled)` runs on one of the queue's threads; `cancelled`
// is true when the job is run only so that it can end cleanly (a deactivation, a flush with
// cancel, the destruction of a dispatch queue). Anything a job throws is caught by the queue.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kelv::concurrent {

// Source of job ids; the first job of the process gets 0.
extern std::atomic<std::uint64_t> s_jobId;

class Job {
 public:
  // Takes the next id; an empty tag becomes "?<id>?".
  explicit Job(std::string tag = {});
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual void execute(bool cancelled) = 0;

  const std::uint64_t id;
  const std::string tag;
};

template <class T, class... Args>
std::unique_ptr<T> createJob(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...);
}

namespace impl {

// A job that calls a function; an empty function throws std::bad_function_call when run.
class LambdaJob : public Job {
 public:
  LambdaJob(std::function<void(bool)> function, std::string tag = {});
  void execute(bool cancelled) override;

 private:
  std::function<void(bool)> m_function;
};

}  // namespace impl

// Misuse of the layer or a limit reached. Constructing one writes
// "ConcurrentException: <message>" to the layer's logger at DEBUG, also when it is caught.
class ConcurrentException : public std::exception {
 public:
  explicit ConcurrentException(std::string message);
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

// A job that threw, kept by its queue until `reportExceptions`. Owns the job.
class CrashInfo {
 public:
  CrashInfo(std::unique_ptr<Job> job, std::uint64_t jobId, std::string jobTag,
            std::exception_ptr exception);
  virtual ~CrashInfo() = default;

  const std::unique_ptr<Job>& job() const { return m_job; }
  std::uint64_t jobId() const { return m_jobId; }
  std::string jobTag() const { return m_jobTag; }
  std::exception_ptr exceptionPtr() const { return m_exception; }

 private:
  std::unique_ptr<Job> m_job;
  std::uint64_t m_jobId;
  std::string m_jobTag;
  std::exception_ptr m_exception;
};

}  // namespace kelv::concurrent
