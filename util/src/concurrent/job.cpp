/*
 * Gives each job its process-wide id and a printable tag, and builds the function job, exception
 * and crash record that the queue works with.
 */
#include "concurrent/job.h"

#include "concurrent/logger.h"

namespace kelv::concurrent {

// Constant initialisation readies the counter before any dynamic initialiser runs, so jobs created
// by other files' statics get proper ids.
constinit std::atomic<std::uint64_t> s_jobId{0};

namespace {

std::uint64_t nextJobId() { return s_jobId.fetch_add(1); }

std::string tagOrDefault(std::string tag, std::uint64_t id) {
  if (!tag.empty()) return tag;
  std::string text = "?";
  text += std::to_string(id);
  text += '?';
  return text;
}

}  // namespace

// The id must be declared before the tag: members initialise in declaration order, and the default
// tag reads the id. An untagged first job becomes "?0?".
Job::Job(std::string tag) : id(nextJobId()), tag(tagOrDefault(std::move(tag), id)) {}

impl::LambdaJob::LambdaJob(std::function<void(bool)> function, std::string tag)
    : Job(std::move(tag)), m_function(std::move(function)) {}

void impl::LambdaJob::execute(bool cancelled) { m_function(cancelled); }

ConcurrentException::ConcurrentException(std::string message) : m_message(std::move(message)) {
  impl::s_logger->logMessage(impl::LogLevel::Debug, "ConcurrentException: %s\n", m_message.c_str());
}

CrashInfo::CrashInfo(std::unique_ptr<Job> job, std::uint64_t jobId, std::string jobTag,
                     std::exception_ptr exception)
    : m_job(std::move(job)),
      m_jobId(jobId),
      m_jobTag(std::move(jobTag)),
      m_exception(std::move(exception)) {}

}  // namespace kelv::concurrent
