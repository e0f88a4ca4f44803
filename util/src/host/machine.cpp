/*
 * Describes the host by asking the system afresh on each call, through process information,
 * sysconf, sysctl, the hardware registry and the text of a report tool. Many answers are a single
 * query with a fallback for failure; the processor brand check throws instead. The longest path is
 * the make and model: the report tool runs as a child process, part of the serial number is cut
 * from its text and sent to a lookup service, and the name is taken from the reply. If that gives
 * no name, it comes from the same report text.
 */
#include "host/machine.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "compat/core/curl_handles.h"
#include "compat/core/host_facts.h"
#include "compat/foundation/process_info.h"
#include "compat/iokit/registry.h"
#include "compat/libsystem/sysctl.h"
#include "digest/crypto.h"
#include "log/log.h"
#include "process/process.h"

namespace kelv::util::platform {
namespace {

namespace foundation = kelv::compat::foundation;

constexpr const char* kHardwareReportTool = "/usr/sbin/system_profiler";
constexpr const char* kHardwareReportQuery = "SPHardwareDataType";

bool at_least(long major, long minor, long patch) {
  return foundation::is_operating_system_at_least_version({major, minor, patch});
}

std::string without_line_feeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// Splits at runs of white space, so a line's indentation yields no empty word and positions count
// from the first visible one. "  Model Name: MacBook Pro" gives "Model", "Name:", "MacBook",
// "Pro", which is why the model name starts at word 2.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The hardware report's text; nothing, with the error line, when the tool cannot be started.
std::optional<std::string> hardware_report() {
  kelv::platform::Process tool(kHardwareReportTool);
  tool.addArgument(kHardwareReportQuery);
  if (!tool.spawn(false, {kelv::platform::Channel::STDOUT})) {
    const std::string command = std::string(kHardwareReportTool) + " " + kHardwareReportQuery;
    KELV_LOG_ERROR("Failed to calculate system make and model. Can't popen() for '%s'\n",
                   command.c_str());
    return std::nullopt;
  }
  // The output is read before the wait, because a child with a full pipe cannot exit until someone
  // reads it. The result of the wait is not looked at: a tool that starts and then fails counts as
  // a report with whatever text it wrote.
  const std::vector<std::byte> bytes = tool.getChannel(kelv::platform::Channel::STDOUT)->readAll();
  tool.wait();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// For every report line containing `label`: the words from `first_word` on (0-based) joined by
// single blanks, one line each.
std::string values_after(const std::string& report, const std::string& label,
                         std::size_t first_word, std::size_t last_word) {
  std::istringstream in(report);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(label) == std::string::npos) continue;
    const std::vector<std::string> words = words_of(line);
    std::string value;
    // A last_word of npos means up to the end of the line. A matching line with too few words
    // gives an empty value but still adds its line feed.
    for (std::size_t i = first_word; i < words.size() && i <= last_word; ++i) {
      if (!value.empty()) value.push_back(' ');
      value += words[i];
    }
    out += value + "\n";
  }
  return out;
}

// libcurl may call this several times for one reply, so the pieces are appended. It must return
// the full byte count: any other number makes libcurl abort the transfer as a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The product-lookup service's reply for the serial number; "" when the request fails.
std::string product_lookup(const std::string& host, const std::string& serial) {
  const kelv::compat::curl::easy_ptr curl(curl_easy_init());
  if (!curl) return {};
  // The serial number comes from a tool's output: escape it so it can only be the query value.
  const kelv::compat::curl::text_ptr code(
      curl_easy_escape(curl.get(), serial.c_str(), static_cast<int>(serial.size())));
  if (!code) return {};
  const std::string url = "https://" + host + "/sp/product?cc=" + code.get() + "&lang=en_US";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // An HTTP error status still counts as CURLE_OK with these options, so an error page comes back
  // as the body. The caller then finds no configCode in it and falls back to the report.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return {};
  return body;
}

}  // namespace

std::string name() { return "Darwin"; }

std::string shortname() { return "osx"; }

std::string friendly_name() { return foundation::host_localized_name(); }

std::uint32_t logical_cores() {
  // sysconf gives -1 on failure; cast without this check, it would become a huge count.
  const long count = ::sysconf(_SC_NPROCESSORS_CONF);
  return count < 1 ? 0 : static_cast<std::uint32_t>(count);
}

std::int32_t cpu_count() { return kelv::compat::libsystem::hw_ncpu().value_or(1); }

std::string version() {
  const auto v = foundation::operating_system_version();
  return utils::string::Format("%ld.%ld.%ld", v.major, v.minor, v.patch);
}

bool is_high_sierra_or_later() { return at_least(10, 13, 0); }
bool is_catalina_or_later() { return at_least(10, 15, 0); }
bool is_big_sur_or_later() { return at_least(11, 0, 0); }

std::string query_sysctl_info(const std::string& name) {
  std::size_t size = 0;
  // The first call has no buffer and asks only for the size in bytes, terminating zero included;
  // the second fills a buffer of that size.
  int result = kelv::compat::libsystem::sysctlbyname(name.c_str(), nullptr, &size);
  if (result != 0) {
    KELV_LOG_ERROR("Failed to query \"%s\" string size: %d\n", name.c_str(), result);
    return {};
  }
  // Size 0 has to stop here, since buffer.size() - 1 at the end would wrap round to a huge length.
  if (size == 0) {
    KELV_LOG_ERROR("Invalid \"%s\" string size: %zu\n", name.c_str(), size);
    return {};
  }
  std::vector<char> buffer(size);
  result = kelv::compat::libsystem::sysctlbyname(name.c_str(), buffer.data(), &size);
  if (result != 0) {
    KELV_LOG_ERROR("Failed to query \"%s\" string: %d\n", name.c_str(), result);
    return {};
  }
  return std::string(buffer.data(), buffer.size() - 1);
}

std::string manufacturer() { return query_sysctl_info("machdep.cpu.vendor"); }

std::string model() { return query_sysctl_info("hw.model"); }

std::string system_make_and_model() {
  // Fetched before the host is looked at, because both ways to a name need it; the slow tool thus
  // runs once per call.
  const std::optional<std::string> report = hardware_report();
  const std::string host = kelv::compat::host_facts().product_lookup_host;
  if (report && !host.empty()) {
    // The fourth word of the "Serial" line, from its ninth character on.
    std::string serial = values_after(*report, "Serial", 3, 3);
    // Only the first "Serial" line counts. From "Serial Number (system): ABCDEFGHIJKL" word 3 is
    // "ABCDEFGHIJKL", and the cut below leaves "IJKL"; with eight characters or fewer nothing is
    // left.
    serial = serial.substr(0, serial.find('\n'));
    serial = serial.size() > 8 ? serial.substr(8) : std::string();
    // The line feeds must go before the search: "." in the pattern does not match one, so an
    // element broken over two lines would be missed.
    const std::string reply = without_line_feeds(product_lookup(host, serial));
    std::smatch match;
    static const std::regex config_code("<configCode>(.*)</configCode>");
    if (std::regex_search(reply, match, config_code)) return match[1].str();
  }
  // Reached without a report, without a lookup host, or when the reply held no configCode.
  if (!report) return {};
  return without_line_feeds(values_after(*report, "Model Name", 2, std::string::npos));
}

bool is_cpu_apple_silicon() {
  char buffer[1024] = {};
  // Goes in as the room available and comes back as the length used. A brand text longer than the
  // buffer makes the query fail, and so throws. The terminating zero may be counted in the length,
  // which does not disturb the search.
  std::size_t size = sizeof buffer;
  if (kelv::compat::libsystem::sysctlbyname("machdep.cpu.brand_string", buffer, &size) != 0) {
    throw std::runtime_error("sysctlbyname failed");
  }
  return std::string(buffer, size).find("Apple") != std::string::npos;
}

std::string get_machine_uuid() {
  const std::optional<std::string> uuid = kelv::compat::iokit::platform_uuid();
  if (!uuid) {
    KELV_LOG_ERROR("Error while receiving the host id.\n");
    return {};
  }
  // The text is hashed exactly as received, so a change in its letter case or hyphens would give
  // the same machine a different id.
  return kelv::util::crypto::sha256(*uuid);
}

}  // namespace kelv::util::platform
