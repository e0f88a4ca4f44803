/*
 * Builds one snapshot of facts from built-in defaults, the machine id and a JSON file, and hands
 * out copies of it. host_facts compares the current root with the one the snapshot was read under,
 * and loads again when they differ or the snapshot was dropped. One mutex guards the snapshot, its
 * root and the load counter. Loading runs with that mutex held, so nothing load() calls may ask
 * for host_facts(). The CA file check works on such a copy, outside the lock.
 */
#include "compat/core/host_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compat/core/host.h"
#include "log/log.h"

namespace kelv::compat {
namespace {

std::mutex& facts_mutex() {
  static std::mutex m;
  return m;
}

struct Load {
  // Null until the first load and after a reload request; host_facts then has to load.
  std::shared_ptr<const HostFacts> facts;
  std::string root;  // the host root it was read under
  unsigned long count = 0;
};

Load& current_load() {
  static auto* load = new Load();  // never destroyed: detached threads may ask late
  return *load;
}

// 32 hexadecimal digits of /etc/machine-id as 8-4-4-4-12, upper case; "" when unusable.
std::string machine_id_uuid() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  if (id.size() != 32) return {};
  std::string uuid;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return {};
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(id[i]))));
  }
  return uuid;
}

// `out` comes in holding the default. An absent key or a value of another type leaves it as it
// was, which is why the log can print it as the value in use.
void read_text(const nlohmann::json& doc, const char* key, std::string& out,
               const std::string& file) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if (!it->is_string()) {
    KELV_LOG_ERROR("Host facts: \"%s\" in %s is not a text, using \"%s\"\n", key, file.c_str(),
                   out.c_str());
    return;
  }
  out = it->get<std::string>();
}

std::shared_ptr<const HostFacts> load() {
  auto facts = std::make_shared<HostFacts>();
  // Set before the file is looked at, so that the machine id stands when the file is missing or
  // has no usable "platform_uuid".
  facts->platform_uuid = machine_id_uuid();
  const std::string file = host_path("/etc/kelv/host.json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return facts;
  std::stringstream text;
  text << in.rdbuf();
  // The `false` turns exceptions off: broken text comes back as a discarded value, which the next
  // test catches.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    KELV_LOG_ERROR("Host facts: %s is not a JSON object, using the defaults\n", file.c_str());
    return facts;
  }
  facts->document = doc.dump();

  std::string version;
  read_text(doc, "os_version", version, file);
  if (!version.empty()) {
    if (auto parsed = parse_os_version(version)) {
      facts->os_version = *parsed;
    } else {
      KELV_LOG_ERROR("Host facts: malformed \"os_version\" \"%s\" in %s, using %ld.%ld.%ld\n",
                     version.c_str(), file.c_str(), facts->os_version.major,
                     facts->os_version.minor, facts->os_version.patch);
    }
  }
  read_text(doc, "os_name", facts->os_name, file);
  read_text(doc, "platform_uuid", facts->platform_uuid, file);
  read_text(doc, "serial_number", facts->serial_number, file);
  read_text(doc, "model", facts->model, file);
  read_text(doc, "product_lookup_host", facts->product_lookup_host, file);
  read_text(doc, "tls_ca_file", facts->tls_ca_file, file);
  if (auto it = doc.find("proxies"); it != doc.end()) {
    facts->proxies = std::make_shared<const nlohmann::json>(*it);
  }
  // JSON null counts as absent. read_text logs a value of the wrong type, and the is_string test
  // then leaves the optional unset instead of holding an empty name.
  if (auto it = doc.find("console_user"); it != doc.end() && !it->is_null()) {
    std::string user;
    read_text(doc, "console_user", user, file);
    if (it->is_string()) facts->console_user = user;
  }
  return facts;
}

}  // namespace

HostFacts host_facts() {
  std::string root = host_root();
  std::lock_guard lock(facts_mutex());
  Load& current = current_load();
  if (!current.facts || current.root != root) {
    current.facts = load();
    current.root = std::move(root);
    ++current.count;
  }
  return *current.facts;
}

void reload_host_facts() {
  std::lock_guard lock(facts_mutex());
  current_load().facts.reset();
}

std::string tls_ca_file_for_transfers() {
  std::string file = host_facts().tls_ca_file;
  if (file.empty()) return file;
  if (!ca_file_closed_to_others(file)) {
    KELV_LOG_WARN(
        "Host facts: tls_ca_file %s is not a root-owned file closed to others' writes; using the "
        "system's trusted roots\n",
        file.c_str());
    return {};
  }
  return file;
}

// lstat looks at a link itself, so S_ISREG refuses it. Mode 0644 has neither write bit and passes;
// 0664 has S_IWGRP and is refused. A failed lstat refuses too.
bool ca_file_closed_to_others(const std::string& path) {
  if (::geteuid() != 0) return true;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

unsigned long host_facts_loads() {
  std::lock_guard lock(facts_mutex());
  return current_load().count;
}

// For "13.6" the dot moves `count` to 1, giving {13, 6, 0}. A third dot brings `count` to 3 and
// returns before parts[3] could be written.
std::optional<OperatingSystemVersion> parse_os_version(const std::string& text) {
  long parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0 || ++count == 3) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return std::nullopt;  // keeps every part far below overflow
      parts[count] = parts[count] * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
  }
  // Refuses an empty text and one that ends in a dot, such as "13.".
  if (digits == 0) return std::nullopt;
  return OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

}  // namespace kelv::compat
