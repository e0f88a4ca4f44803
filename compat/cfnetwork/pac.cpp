/*
 * Downloads a proxy script, runs it in a forked child and turns its answer into a list of proxies.
 * execute_proxy_auto_configuration_url() starts a detached thread, which fixes one deadline and
 * passes it through fetch() and evaluate(). In evaluate() the child builds a Duktape heap inside
 * an Arena, calls FindProxyForURL and writes one length-prefixed message to a pipe, while the
 * parent polls the pipe and then reaps the child. parse_pac_answer() splits the answer and can
 * also be used by itself. Runs share only the two atomic limits, so several can be under way at
 * once.
 */
#include "compat/cfnetwork/pac.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <duktape.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "compat/core/curl_handles.h"

namespace kelv::compat::cfnetwork {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t kMaxScript = 1 << 20;
// The longest answer taken from a script; a longer one is refused whole, never cut.
constexpr size_t kMaxAnswer = 64 << 10;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Atomic because a setter may be called while the detached thread of a run reads the limit.
std::atomic<long long> g_time_limit_ms{30000};
std::atomic<std::int64_t> g_memory_limit{256LL << 20};

// The included text must be a string literal: it becomes the initializer, and run_child() takes
// its length from sizeof.
const char kHelpers[] =
#include "compat/cfnetwork/pac_helpers.js.inc"
    ;

// Rounds toward zero, so the last fraction of a millisecond already counts as 0; after the
// deadline the result is zero or negative. Callers treat anything not above 0 as expired.
long long remaining_ms(clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
}

// curl's write callback: returning fewer bytes than it was given makes the transfer fail, so an
// oversized script ends as an error and is never run in part. A script of exactly kMaxScript bytes
// still fits.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxScript) return 0;  // ends the transfer
  out->append(data, n);
  return n;
}

std::optional<std::string> fetch(const std::string& url, clock::time_point deadline,
                                 std::string& error) {
  long long ms = remaining_ms(deadline);
  // This check must come before CURLOPT_TIMEOUT_MS is set, since curl reads a timeout of 0 as no
  // timeout at all.
  if (ms <= 0) {
    error = "time limit reached";
    return std::nullopt;
  }
  const kelv::compat::curl::easy_ptr handle(curl_easy_init());
  CURL* const curl = handle.get();
  if (!curl) {
    error = "curl_easy_init failed";
    return std::nullopt;
  }
  std::string body;
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // Leaving out file here keeps a web server from redirecting the fetch to a local file, although
  // the first URL may be one.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never through a proxy, whatever the environment
  // Fetches run on threads of a larger process, where curl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Without this the body of a 404 page would count as a success and be evaluated as the script.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  // Refuses early when the size is announced beforehand; collect() counts the bytes that really
  // arrive and so covers replies that announce none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxScript));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    error = "fetching " + url + " failed: " + (*message ? message : curl_easy_strerror(rc));
    return std::nullopt;
  }
  return body;
}

std::string host_of(const std::string& url) {
  std::string host;
  if (const kelv::compat::curl::url_ptr u{curl_url()}) {
    char* part = nullptr;
    // The flag lets a target URL through whose scheme curl itself cannot transfer, as only its
    // host is needed.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  return host;
}

// --- In the child -------------------------------------------------------------------------------

duk_ret_t js_dns_resolve(duk_context* ctx) {
  const char* host = duk_safe_to_string(ctx, 0);
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
    duk_push_null(ctx);
    return 1;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(list);
  duk_push_string(ctx, text);
  return 1;
}

duk_ret_t js_my_ip_address(duk_context* ctx) {
  char address[INET_ADDRSTRLEN] = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // Interfaces without an address are listed with a null ifa_addr.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
      break;
    }
    freeifaddrs(list);
  }
  duk_push_string(ctx, address);
  return 1;
}

// The script's heap: power-of-two blocks carved from one private mapping of the memory limit.
// The child takes nothing from the process's allocator for the script, so a lock that another
// thread of the parent held at fork time cannot stop it, and the heap cannot outgrow the limit.
class Arena {
 public:
  bool init(size_t bytes) {
    // MAP_NORESERVE and untouched pages make a large limit cheap: memory is used only as the
    // script's heap grows into the mapping.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    m_base = static_cast<char*>(p);
    m_size = bytes;
    return true;
  }
  // Rounds the request plus header up to a power of two: 20 bytes need 36, so c becomes 6 and the
  // block has 64. A freed block of the same class is reused first; otherwise the next piece is cut
  // off the unused end. Null means that the heap is full, which Duktape handles by collecting
  // garbage and then raising an error in the script.
  void* alloc(size_t n) {
    if (n == 0 || n > m_size) return nullptr;
    unsigned c = kMinClass;
    while ((size_t{1} << c) < n + kHeader) ++c;
    char* block;
    if (m_free[c]) {
      block = static_cast<char*>(m_free[c]);
      // A free block keeps the link to the next free one just after its header, where the caller's
      // data was.
      std::memcpy(&m_free[c], block + kHeader, sizeof(void*));
    } else {
      size_t need = size_t{1} << c;
      if (m_size - m_used < need) return nullptr;
      block = m_base + m_used;
      m_used += need;
    }
    // The class is stored in front of the data, because free() and realloc() get only the pointer.
    std::memcpy(block, &c, sizeof c);
    return block + kHeader;
  }
  // Puts the block at the head of its class's list. Blocks are not split, merged or given back to
  // the system, so memory once used for one size class stays with that class.
  void free(void* p) {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    unsigned c = 0;
    std::memcpy(&c, block, sizeof c);
    std::memcpy(block + kHeader, &m_free[c], sizeof(void*));
    m_free[c] = block;
  }
  void* realloc(void* p, size_t n) {
    if (!p) return alloc(n);
    if (n == 0) {
      free(p);
      return nullptr;
    }
    unsigned c = 0;
    std::memcpy(&c, static_cast<char*>(p) - kHeader, sizeof c);
    size_t room = (size_t{1} << c) - kHeader;
    // The rounding often leaves room to grow in place: a 64-byte block holds up to 48 bytes of
    // data, and only the 49th forces a move to a 128-byte block. Shrinking stays in place too.
    if (n <= room) return p;
    void* q = alloc(n);
    // The old block stays valid when growing fails, as with the standard realloc().
    if (!q) return nullptr;
    std::memcpy(q, p, room);
    free(p);
    return q;
  }

 private:
  // Sixteen bytes, though the class needs fewer, keep the data aligned to 16, since blocks start
  // at multiples of 32.
  static constexpr size_t kHeader = 16;
  // The smallest block is 32 bytes, which leaves 16 after the header, enough for the free-list
  // link.
  static constexpr unsigned kMinClass = 5;
  char* m_base = nullptr;
  size_t m_size = 0;
  size_t m_used = 0;
  void* m_free[64] = {};
};

void* arena_alloc(void* udata, duk_size_t size) { return static_cast<Arena*>(udata)->alloc(size); }
void* arena_realloc(void* udata, void* ptr, duk_size_t size) {
  return static_cast<Arena*>(udata)->realloc(ptr, size);
}
void arena_free(void* udata, void* ptr) { static_cast<Arena*>(udata)->free(ptr); }

// A pipe may take only part of the data, and a full 64 KiB answer with its head exceeds a pipe's
// default capacity on Linux, so this can block until the parent reads. After an error the message
// stays short, and the parent treats it as no answer.
void write_all(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Sends "<length>\n<kind><text>": the length first, because a sibling child forked meanwhile may
// hold this pipe open past our exit. Kinds: 'S' an answer, 'E' an error text (cut to fit), 'L' an
// answer too long to send.
[[noreturn]] void answer_and_exit(int out, char kind, const char* prefix, const char* text,
                                  size_t length) {
  // One byte more than the largest answer, for the kind. An answer of 65,536 bytes thus gives the
  // head "65537" and is sent uncut.
  static char body[kMaxAnswer + 1];
  size_t n = 0;
  body[n++] = kind;
  for (const char* p = prefix; *p && n < sizeof body; ++p) body[n++] = *p;
  size_t take = std::min(length, sizeof body - n);
  std::memcpy(body + n, text, take);
  n += take;
  char head[24];
  int h = std::snprintf(head, sizeof head, "%zu\n", n);
  write_all(out, head, static_cast<size_t>(h));
  write_all(out, body, n);
  // Leaves without exit handlers or stdio flushing, which belong to the parent whose memory was
  // copied by the fork.
  _exit(0);
}

// Expects the error value on top of the Duktape stack, where a failed protected call leaves it.
[[noreturn]] void fail(int out, duk_context* ctx, const char* prefix) {
  const char* text = duk_safe_to_string(ctx, -1);
  answer_and_exit(out, 'E', prefix, text, std::strlen(text));
}

// Duktape requires that its fatal handler does not return. Nothing is written, so the parent
// reports a process that ended without an answer.
void fatal(void*, const char*) { _exit(3); }

[[noreturn]] void run_child(int out, const std::string& script, const std::string& url,
                            const std::string& host, long long address_space,
                            std::int64_t heap_size) {
  // Zero means no address space limit. Otherwise it is set before the heap is mapped, so that the
  // mapping counts toward it.
  if (address_space > 0) {
    rlimit limit{static_cast<rlim_t>(address_space), static_cast<rlim_t>(address_space)};
    setrlimit(RLIMIT_AS, &limit);
  }
  static Arena arena;
  if (!arena.init(static_cast<size_t>(heap_size))) _exit(4);
  duk_context* ctx = duk_create_heap(arena_alloc, arena_realloc, arena_free, &arena, fatal);
  if (!ctx) _exit(4);
  // The native functions are registered before the helpers and the script are evaluated, so that
  // both can call them.
  duk_push_c_function(ctx, js_dns_resolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, js_my_ip_address, 0);
  duk_put_global_string(ctx, "myIpAddress");
  if (duk_peval_lstring(ctx, kHelpers, sizeof kHelpers - 1) != 0) fail(out, ctx, "");
  duk_pop(ctx);
  if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) {
    fail(out, ctx, "the script does not run: ");
  }
  duk_pop(ctx);
  // The function stays on the stack; the two arguments go on top of it, and duk_pcall() replaces
  // all three with the result or the error.
  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
    answer_and_exit(out, 'E', "the script has no FindProxyForURL", "", 0);
  }
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  if (duk_pcall(ctx, 2) != 0) fail(out, ctx, "FindProxyForURL failed: ");
  if (!duk_is_string(ctx, -1)) answer_and_exit(out, 'E', "FindProxyForURL gave no string", "", 0);
  duk_size_t len = 0;
  const char* text = duk_get_lstring(ctx, -1, &len);
  // The length is checked here because answer_and_exit() would cut the text; 'L' carries no part
  // of it.
  if (len > kMaxAnswer) answer_and_exit(out, 'L', "", "", 0);
  answer_and_exit(out, 'S', "", text, len);
}

// --- In the parent ------------------------------------------------------------------------------

long long current_address_space() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

PacResult evaluate(const std::string& script, const std::string& url, clock::time_point deadline) {
  PacResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Worked out before the fork, so that the child needs neither curl nor a file stream for it.
  const std::string host = host_of(url);
  const long long address_space = kSanitized ? 0 : current_address_space() + pac_memory_limit();
  const pid_t parent = ::getpid();
  // The spare seconds let the parent's deadline come first: with 9,990 ms left the child gets 9 +
  // 2 = 11 seconds of CPU time.
  const long long cpu_seconds = remaining_ms(deadline) / 1000 + 2;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the parent enforces the time limit: the child must not outlive it, and carries a CPU
    // limit of its own in case the parent stops watching.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal will come, but the parent's
    // pid has changed by now.
    if (::getppid() != parent) _exit(5);
    rlimit cpu{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds)};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::close(fds[0]);
    run_child(fds[1], script, url, host, address_space, pac_memory_limit());
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    result.error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  std::string received;
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  // True once the head and as many bytes as it announces have arrived. Waiting for the end of the
  // pipe instead could hang on a sibling that still holds the write end.
  auto complete = [&] {
    size_t nl = received.find('\n');
    return nl != std::string::npos && nl <= 8 &&
           received.size() - nl - 1 >= std::stoull(received.substr(0, nl));
  };
  while (!complete()) {
    long long ms = remaining_ms(deadline);
    if (ms <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 50 ms at a time, so that a child's silent death is noticed even when the pipe
    // stays open.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 50)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Bytes beyond the cap are read but dropped. The cap leaves room for the longest message,
      // 65,537 bytes plus a head of 6.
      if (received.size() < kMaxAnswer + 32) received.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Nothing to read: a child that died without a word ends the wait.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
  }
  ::close(fds[0]);
  if (!exited) {
    // With the whole message here the child is about to exit by itself; in any other case it may
    // still be running and would block the wait below.
    if (!complete()) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) {
    result.error = "the script ran out of time";
  } else if (!complete()) {
    result.error = "the script's process ended without an answer";
  } else {
    std::string answer = received.substr(received.find('\n') + 1);
    if (!answer.empty() && answer[0] == 'S') {
      // An empty answer is a success with an empty list, unlike a failure, which leaves proxies
      // unset.
      result.proxies = parse_pac_answer(answer.substr(1), &result.dropped_ports);
    } else if (answer == "L") {
      result.error = "the script's answer is longer than 64 KiB";
      result.answer_too_long = true;
    } else {
      result.error = answer.empty() ? "empty answer" : answer.substr(1);
    }
  }
  return result;
}

PacResult run(const std::string& script_url, const std::string& target_url) {
  // Fixed before the fetch: if that takes 4 of 10 seconds, the script has 6 left.
  const auto deadline = clock::now() + pac_time_limit();
  PacResult result;
  auto script = fetch(script_url, deadline, result.error);
  if (!script) return result;
  return evaluate(*script, target_url, deadline);
}

bool is_url_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr() also finds the terminating zero, so a zero byte has to be excluded separately.
  return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != 0;
}

}  // namespace

std::chrono::milliseconds pac_time_limit() {
  return std::chrono::milliseconds(g_time_limit_ms.load());
}

void set_pac_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

std::int64_t pac_memory_limit() { return g_memory_limit.load(); }

void set_pac_memory_limit(std::int64_t bytes) { g_memory_limit = bytes; }

void execute_proxy_auto_configuration_url(const std::string& script_url,
                                          const std::string& target_url, PacCallback callback) {
  // The strings and the callback are held by value, because the thread outlives this call.
  std::thread([script_url, target_url, callback = std::move(callback)] {
    PacResult result;
    try {
      result = run(script_url, target_url);
    } catch (const std::exception& e) {
      result = PacResult{std::nullopt, e.what()};
    }
    // Called outside the try block, so an exception from the callback cannot lead to a second
    // call. The callback must not throw: an exception that leaves a thread ends the process.
    callback(std::move(result));
  }).detach();
}

std::vector<PacProxy> parse_pac_answer(const std::string& answer, int* dropped_ports) {
  std::vector<PacProxy> out;
  size_t start = 0;
  // start may equal the size, as after the last semicolon of "PROXY a:1;"; the item is then empty
  // and skipped, and the next start ends the loop.
  while (start <= answer.size()) {
    size_t end = answer.find(';', start);
    if (end == std::string::npos) end = answer.size();
    std::string item = answer.substr(start, end - start);
    start = end + 1;
    // Split into the type and the address, both trimmed.
    size_t b = item.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    size_t e = item.find_first_of(" \t", b);
    std::string type = item.substr(b, e == std::string::npos ? std::string::npos : e - b);
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string address;
    if (e != std::string::npos) {
      size_t ab = item.find_first_not_of(" \t\r\n", e);
      size_t ae = item.find_last_not_of(" \t\r\n");
      if (ab != std::string::npos) address = item.substr(ab, ae - ab + 1);
    }
    if (type == "DIRECT") {
      out.push_back({type, "", std::nullopt, "", ""});
      continue;
    }
    if (type != "PROXY" && type != "HTTP" && type != "HTTPS" && type != "SOCKS") continue;
    // An entry without an address, or with a blank inside it, is skipped but not counted as a
    // dropped port.
    if (address.empty() || address.find_first_of(" \t") != std::string::npos) continue;
    PacProxy proxy{type, address, std::nullopt, "", ""};
    size_t colon = address.rfind(':');
    size_t bracket = address.rfind(']');
    // Only a colon after the closing bracket starts a port: "[::1]:8080" gives the host "[::1]"
    // and port 8080, while "[::1]" is all host. Without a port the field stays unset and no
    // default is filled in.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      std::string port = address.substr(colon + 1);
      // Five digits at most keep stoll in range; the number must then be a real port.
      if (port.empty() || port.size() > 5 ||
          port.find_first_not_of("0123456789") != std::string::npos || std::stoll(port) < 1 ||
          std::stoll(port) > 65535) {
        if (dropped_ports) ++*dropped_ports;
        continue;
      }
      proxy.host = address.substr(0, colon);
      proxy.port = std::stoll(port);
      if (proxy.host.empty()) continue;
    }
    out.push_back(std::move(proxy));
  }
  return out;
}

bool is_valid_url_string(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!is_url_char(c)) return false;
    if (c == '%' &&
        (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
  }
  return true;
}

}  // namespace kelv::compat::cfnetwork
