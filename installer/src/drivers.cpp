// Driver packages: plug-ins and kernel extensions copied into system folders, loaded or their
// services restarted; and the store of the next build's drivers.

#include <string>
#include <system_error>

#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "filesystem/extras.h"
#include "filesystem/path.h"
#include "installer/src/engine.h"
#include "installer/src/installer.h"
#include "installer/src/removal.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline.h"
#include "process/process.h"

namespace kelv::installer {
namespace {

namespace fs = kelv::filesystem;
using kelv::protocol::installer::DriverPackage;
using kelv::protocol::installer::DriverPackage_Driver;
using kelv::protocol::installer::DriverStore;

constexpr char kKextEnding[] = ".kext";
constexpr char kNoTarget[] = "A driver has no source and/or install destination\n";
constexpr int kKextType = 2;  // DriverPackage_Driver::KEXT, kept for older manifests

enum class kind { skipped, kernel_extension, plugin };

bool ends_with(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// A stated type decides by itself; only INVALID_TYPE falls back to the paths. Then "/a/b.kext" is
// a kernel extension, while "/a/c.plugin" is a plug-in if it has a destination and is skipped if
// it has none.
kind kind_of(const DriverPackage_Driver& driver) {
  const int type = static_cast<int>(driver.type());
  if (type == kKextType) return kind::kernel_extension;
  if (type == DriverPackage_Driver::PLUGIN) return kind::plugin;
  if (type != DriverPackage_Driver::INVALID_TYPE) return kind::skipped;
  if (ends_with(driver.source(), kKextEnding)) return kind::kernel_extension;
  if (!driver.source().empty() && !driver.destination().empty()) return kind::plugin;
  return kind::skipped;
}

// The last element of the source; "" when it names no entry of a folder.
std::string entry_name(const std::string& source) {
  const auto slash = source.find_last_of('/');
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  // Joined to a folder, these names would point at the folder itself or its parent, and an
  // uninstall would remove that whole tree. A source ending in '/' gives an empty name too, and
  // _manage_driver turns empty names away.
  if (name == "." || name == "..") return {};
  return name;
}

// Runs the tool and waits for it; its status plays no part.
void run(const std::string& tool, const std::vector<std::string>& arguments) {
  kelv::platform::Process process(tool);
  for (const auto& argument : arguments) process.addArgument(argument);
  KELV_LOG_INFO("Launching: %s\n", process.buildCommandLine().c_str());
  process.exec();
}

// launchctl's "kickstart" wants a service target: a bare label is a system-domain job.
std::string service_target(const std::string& label) {
  return label.find('/') == std::string::npos ? "system/" + label : label;
}

// A failure is logged and not passed on, so _manage_driver carries on with the tool or the service
// restart that follows.
void copy(const std::string& source, const std::string& target) {
  if (const std::error_code error = fs::recursive_copy(fs::path(source), fs::path(target), true)) {
    KELV_LOG_ERROR("Copy error %s", error.message().c_str());
  }
}

void remove(const std::string& target) {
  if (const std::error_code error = removal::remove_tree(fs::path(target))) {
    KELV_LOG_ERROR("Removal error %s", error.message().c_str());
  }
}

}  // namespace

// Installs or removes the drivers one by one. A driver without a usable source or target gets an
// error line and the loop goes on to the next.
bool installer::_manage_driver(const DriverPackage& package, bool install) {
  for (const auto& driver : package.drivers()) {
    const kind what = kind_of(driver);
    if (what == kind::skipped) continue;
    const std::string name = entry_name(driver.source());
    if (what == kind::plugin) {
      // A relative destination would aim at the engine's working folder.
      if (name.empty() || driver.destination().empty() || driver.destination()[0] != '/') {
        KELV_LOG_ERROR("%s", kNoTarget);
        continue;
      }
      // The destination is a folder and the entry keeps its source name in it: "/a/c.plugin" bound
      // for "/x" ends up as "c.plugin" inside that folder.
      const std::string target = compat::host_path(driver.destination()) + "/" + name;
      if (install) {
        copy(driver.source(), target);
      } else {
        remove(target);
      }
      // The restart comes after the copy or the removal, so that the services start again with the
      // folder in its new state; "-k" ends a running instance first.
      for (const auto& label : driver.restart_services()) {
        run("/bin/launchctl", {"kickstart", "-k", service_target(label)});
      }
      continue;
    }
    if (name.empty()) {
      KELV_LOG_ERROR("%s", kNoTarget);
      continue;
    }
    // A kernel extension goes to this fixed folder; its destination field is not consulted.
    const std::string target = kelv::configuration::paths::kernel_extensions_folder() + "/" + name;
    // The order is mirrored: the bundle must be in place before kextload can load it, and
    // kextunload needs it still on disk to know what to unload, so the removal comes last.
    if (install) {
      copy(driver.source(), target);
      run("/sbin/kextload", {target});
    } else {
      run("/sbin/kextunload", {target});
      remove(target);
    }
  }
  // This is the only return, so true does not say that each driver was handled; failures are found
  // in the log.
  return true;
}

bool installer::_uninstall_driver(const DriverPackage& package) {
  return _manage_driver(package, false);
}

// Gathers the driver packages of all depots in their order. A depot whose manifest has no
// installer part adds nothing, and packages of the same name are not merged.
DriverStore installer::_driver_store(const kelv::protocol::updates::Depository& depository) {
  DriverStore store;
  for (const auto& depot : depository.depots()) {
    const auto manifest = load_manifest(depot);
    if (!manifest.has_installer()) continue;
    for (const auto& package : manifest.installer().driver_packages()) {
      *store.add_driver_packages() = package;
    }
  }
  return store;
}

// Has to run before _skip_driver can skip anything: while m_next_driver_store is null,
// _has_driver_update reports each driver as changed. A later call replaces the contents and keeps
// the object.
void installer::_load_next_drivers() {
  auto store = _driver_store(m_pipeline->next_depository());
  if (!m_next_driver_store) m_next_driver_store = std::make_unique<DriverStore>();
  *m_next_driver_store = std::move(store);
}

std::string installer::_serialized_driver_config(const DriverPackage_Driver& driver) {
  DriverPackage_Driver copy = driver;
  // The source is left out because the same driver may lie in a different folder in each build;
  // only differences in the other fields should count as a change.
  copy.clear_source();
  std::string text;
  if (!copy.SerializeToString(&text)) return {};
  return text;
}

// Finds the counterpart by package name and the file name of the source, and the first match
// decides. "/v1/b.kext" and "/v2/b.kext" with otherwise equal fields give false; a different
// destination gives true.
bool installer::_has_driver_update(const std::string& package_name,
                                   const DriverPackage_Driver& driver) {
  if (!m_next_driver_store) return true;
  const auto name = fs::path(driver.source()).filename();
  for (const auto& package : m_next_driver_store->driver_packages()) {
    if (package.package_name() != package_name) continue;
    for (const auto& next : package.drivers()) {
      if (fs::path(next.source()).filename() == name) {
        return _serialized_driver_config(next) != _serialized_driver_config(driver);
      }
    }
  }
  // The next build has no such driver, so it counts as changed and _skip_driver does not skip it.
  return true;
}

bool installer::_skip_driver(const std::string& package_name, const DriverPackage_Driver& driver,
                             bool force) {
  // A forced run and a full uninstall handle every driver, whatever the next build holds.
  if (force || m_full_uninstall) return false;
  return !_has_driver_update(package_name, driver);
}

}  // namespace kelv::installer
