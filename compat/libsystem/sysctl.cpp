/*
 * Serves a few system-control values by name and some machine and process figures through
 * functions of their own. For a name, value_of picks the source and encodes what it gives as raw
 * bytes, and sysctlbyname alone deals with the caller's buffer and errno. A source without an
 * answer gives an empty optional, which passes through the encoders unchanged and ends as ENOENT.
 * No value is kept here, so a size query and the copy after it each read the source again.
 */
#include "compat/libsystem/sysctl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "compat/core/host_facts.h"
#include "compat/libsystem/processes.h"

namespace kelv::compat::libsystem {
namespace {

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo whose key is `key`.
std::optional<std::string> cpuinfo(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys are padded with tabs before the colon, hence the trim before comparing. Only the first
    // colon splits the line, so a value may hold others.
    if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::string> model() {
  std::string from_facts = host_facts().model;
  if (!from_facts.empty()) return from_facts;
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  line = trim(line);
  // A product name of blanks only counts as no model.
  if (line.empty()) return std::nullopt;
  return line;
}

// Physical cores: the distinct (physical id, core id) pairs of /proc/cpuinfo; a kernel that lists
// no core ids (some virtual machines) counts each processor as a core.
std::optional<std::int32_t> physical_cores() {
  std::ifstream in("/proc/cpuinfo");
  // Hardware threads of one core share a pair and collapse in the set: two packages with cores 0
  // and 1 and two threads per core list 8 processors but give 4 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::int32_t processors = 0;
  std::string package, line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (key == "processor") {
      // A "processor" line opens a new block. The package is forgotten so that a block without a
      // "physical id" does not inherit the last one's; within a block that line has to come before
      // "core id", as Linux prints it.
      ++processors;
      package.clear();
    } else if (key == "physical id") {
      package = value;
    } else if (key == "core id") {
      cores.emplace(package, value);
    }
  }
  if (!cores.empty()) return static_cast<std::int32_t>(cores.size());
  if (processors > 0) return processors;
  return std::nullopt;
}

std::optional<std::string> text_value(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  // The zero becomes part of the string's size, so a text of 10 characters is reported and copied
  // as 11 bytes.
  text->push_back('\0');
  return text;
}

std::optional<std::string> integer_value(std::optional<std::int32_t> value) {
  if (!value) return std::nullopt;
  std::string bytes(sizeof *value, '\0');
  std::memcpy(bytes.data(), &*value, sizeof *value);
  return bytes;
}

// The value's bytes as the Mac gives them: texts with their terminating zero, integers in the
// machine's byte order.
std::optional<std::string> value_of(const std::string& name) {
  if (name == "hw.model") return text_value(model());
  if (name == "machdep.cpu.vendor") return text_value(cpuinfo("vendor_id"));
  if (name == "machdep.cpu.brand_string") return text_value(cpuinfo("model name"));
  if (name == "machdep.cpu.core_count") return integer_value(physical_cores());
  return std::nullopt;
}

}  // namespace

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp) {
  if (name == nullptr || oldlenp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::optional<std::string> value = value_of(name);
  if (!value) {
    errno = ENOENT;
    return -1;
  }
  const std::size_t size = value->size();
  // A size query does not read the incoming *oldlenp, so the caller need not set it.
  if (oldp == nullptr) {
    *oldlenp = size;
    return 0;
  }
  // *oldlenp is the buffer's capacity until it is overwritten below. With 11 bytes of value and
  // room for 4, 4 are copied, *oldlenp becomes 4 and the call fails; a text cut this way has no
  // terminating zero.
  const std::size_t copied = std::min(size, *oldlenp);
  std::memcpy(oldp, value->data(), copied);
  *oldlenp = copied;
  if (copied < size) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

std::optional<std::uint64_t> hw_memsize() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a figure it cannot tell, which the unsigned casts below would turn into a
  // huge number.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::int32_t> hw_ncpu() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<std::int32_t>(count);
}

std::optional<std::uint64_t> task_phys_footprint() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    try {
      // stoull skips the blanks after the 6 characters of "VmRSS:" and stops at the unit: "VmRSS:
      // 2048 kB" gives 2048 * 1024 = 2097152.
      return std::stoull(line.substr(6)) * 1024;  // the figure is in kB
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kelv::compat::libsystem

namespace kelv::compat::libsystem {

bool process_is_traced(pid_t pid) {
  const auto tracer = process_status_field(pid, "TracerPid");
  if (!tracer) return false;
  // stol throws on text that is no number; catching it keeps the function from throwing for a
  // malformed line.
  try {
    return std::stol(*tracer) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelv::compat::libsystem
