#pragma once
// Proxy auto-configuration: fetching a PAC script and asking its FindProxyForURL.
//
// The script is fetched with libcurl (http, https with the peer verified, file; redirects only
// to http and https; never through a proxy; at most 1 MiB). It runs with Duktape and the
// standard PAC helpers in a child process of its own (forked, not executed anew), whose script
// heap is one private mapping of the memory limit and whose address space is limited as well;
// the child is killed when the time limit runs out: the script is outside input and may loop or
// grow without end. The child also dies with the thread that forked it and carries a CPU limit a
// little over the time limit, so it never outlives an asking process that was killed. Fetching
// and running share one time limit. An answer longer than 64 KiB is refused whole: a cut answer
// could name a port or a list nobody wrote.
//
// Every run ends in exactly one call of the callback, on a thread of its own, within the time
// limit plus the time it takes to kill and reap the child.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::cfnetwork {

struct PacProxy {
  std::string type;  // "PROXY", "HTTP", "HTTPS", "SOCKS" or "DIRECT"
  std::string host;  // "" for DIRECT
  std::optional<std::int64_t> port;
  std::string username;  // PAC answers carry none; kept for the dictionary form
  std::string password;
};

struct PacResult {
  // The entries in the script's order (unknown entries skipped); nothing on failure.
  std::optional<std::vector<PacProxy>> proxies;
  std::string error;  // what failed, for diagnostics
  // Entries left out of `proxies` because their port is not a number from 1 to 65535.
  int dropped_ports = 0;
  // The script answered more than 64 KiB: the answer was refused whole (no `proxies`).
  bool answer_too_long = false;
};

using PacCallback = std::function<void(PacResult)>;

// Starts a run for `target_url` and returns at once.
void execute_proxy_auto_configuration_url(const std::string& script_url,
                                          const std::string& target_url, PacCallback callback);

// The time limit of a run (default 30 s). Tests scale it down.
std::chrono::milliseconds pac_time_limit();
void set_pac_time_limit(std::chrono::milliseconds limit);

// The script's heap (default 256 MiB); the child's address space is limited to what the process
// maps when the run starts plus this much (not in sanitizer builds, whose shadow memory would not
// fit under it).
std::int64_t pac_memory_limit();
void set_pac_memory_limit(std::int64_t bytes);

// Parses a FindProxyForURL answer ("PROXY h:p; DIRECT"). An entry whose port is not a number from
// 1 to 65535 is left out and counted in `*dropped_ports` (when given).
std::vector<PacProxy> parse_pac_answer(const std::string& answer, int* dropped_ports = nullptr);

// Whether the text can be made into a URL object: only the characters a URL may hold, with
// well-formed percent escapes.
bool is_valid_url_string(const std::string& text);

}  // namespace kelv::compat::cfnetwork
