#pragma once
// What a Mac would report about itself and this machine cannot: the host facts file.
//
// "<host root>/etc/kelv/host.json" is read and parsed once, on first use, and kept for the life of
// the process; it is read again only when the host root changes (tests give each case a root of
// its own) or after reload_host_facts() (tests call it after rewriting the file). A missing file
// gives every default; an unreadable or malformed file, or a key of the wrong type or form, is
// logged once per load and its default used. Keys read:
//
//   os_version            "13.6.0"   major.minor.patch, each a decimal number (1 to 3 parts)
//   os_name               "Darwin"
//   platform_uuid         the text of /etc/machine-id shaped as an upper-case UUID
//   serial_number         ""
//   model                 ""         (hw.model then comes from the firmware's product name)
//   console_user          absent     nobody logged in at the console
//   product_lookup_host   ""         host of the vendor's product-lookup service; "" = no lookup
//   proxies               absent     the system proxy dictionary, as parsed JSON (any type: the
//                                    proxy stand-in judges it)
//   tls_ca_file           ""         the trusted roots of every HTTPS transfer (a PEM file); ""
//                                    = Debian's bundle. Use it through tls_ca_file_for_transfers().
//
// Other keys (the authorisation policy, ...) belong to the stand-ins that read them: they get the
// whole document through `document`. Safe from any thread.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kelv::compat {

struct OperatingSystemVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

struct HostFacts {
  OperatingSystemVersion os_version{13, 6, 0};
  std::string os_name = "Darwin";
  std::string platform_uuid;
  std::string serial_number;
  std::string model;
  std::optional<std::string> console_user;
  std::string product_lookup_host;
  std::string tls_ca_file;
  // The "proxies" value as parsed; null when the key is absent.
  std::shared_ptr<const nlohmann::json> proxies;
  // The whole document as compact JSON text; "{}" when the file is missing or unusable.
  std::string document = "{}";
};

// The facts of the current load (made on the first call, and again when the host root changed).
HostFacts host_facts();

// Forgets the current load; the next host_facts() reads the file again under the current root.
void reload_host_facts();

// The CA file every HTTPS transfer trusts: the facts' tls_ca_file, or "" for Debian's bundle.
// A root process takes the file only when it is a regular file owned by root that group and others
// cannot write; otherwise it logs a warning and answers "".
std::string tls_ca_file_for_transfers();

// Whether the calling process may trust the CA file `path`: always for a process not running as
// root; for root only a regular file (not a link) owned by root that group and others cannot write.
// Callers log their own warning when it is refused.
bool ca_file_closed_to_others(const std::string& path);

// How many times this process has read and parsed the file (for tests).
unsigned long host_facts_loads();

// Parses "12", "12.6" or "12.6.1" (decimal digits only, missing parts 0); nothing otherwise.
std::optional<OperatingSystemVersion> parse_os_version(const std::string& text);

}  // namespace kelv::compat
