// One depot's installation through its phases, the depository run over all depots and the public
// single-depot entry.

#include "installer/src/install_depot.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "dalvo/paths.h"
#include "digest/time.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/src/engine.h"
#include "installer/src/install_tags.h"
#include "installer/src/installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "protobuf/protobuf.h"
#include "workspace/launch_services.h"

namespace kelv::installer {

namespace {

namespace fs = kelv::filesystem;
using kelv::protocol::installer::CommandLineConditional;
using kelv::protocol::installer::Installer;
using kelv::protocol::updates::Depot;

// Compared with the whole depot name in _install_depot; a depot with exactly this name has the app
// permissions written after its services are installed.
constexpr const char* kSuiteDepot = "kelvpilvex";
// Tied to a position, not a name: reordering s_known_bundle_names changes which bundle
// _remove_known_bundles marks for later instead of deleting at once.
constexpr const char* kAgentBundle = s_known_bundle_names[0];

// Compares contents, since one side is a std::string, and the whole name must match:
// "kelvpilvex.app" is known, "kelvpilvex.app/Contents" is not.
bool is_known_bundle(const std::string& name) {
  return std::find_if(std::begin(s_known_bundle_names), std::end(s_known_bundle_names),
                      [&](const char* known) { return name == known; }) !=
         std::end(s_known_bundle_names);
}

LaunchableOperation operation_of(bool update) {
  return update ? LaunchableOperation::update : LaunchableOperation::install;
}

}  // namespace

// Runs the phases in a fixed order, because later ones use what earlier ones leave behind: the
// working tags, the installed files and the group names. The result is false when the depot's
// launchables must wait for a later install; leaving them out through skip_launchables still gives
// true. Failures that a phase merely logs do not change the result.
bool installer::_install_depot(const Depot& depot, const Installer& description,
                               deferred_depot_entries& deferred, tag_map tags,
                               std::vector<std::string> file_groups, bool update, bool automatic,
                               bool skip_launchables, launch_jobs callbacks) {
  KELV_LOG_INFO("Installing depot: %s\n", depot.name().c_str());
  _record_depot_entries(depot, description);
  // The phases that take tags from here on get this enlarged map, not the caller's, so a tag found
  // by detection has the same value in commands, files, services and launchables.
  const tag_map working = _depot_tags(description, tags);
  _record_uninstall_commands(depot, description, working);

  _install_regional_files(depot, description);
  std::set<std::string> installed_groups;
  // Fills installed_groups, which the check for a later install reads below, so this has to come
  // before it.
  _install_files(depot, description, file_groups, working, installed_groups);
  _register_applications(description, working);
  _install_drivers(depot, description);
  _record_process_control(description);
  _install_services(description, working);
  if (depot.name() == kSuiteDepot) _write_app_permissions();

  // A depot whose integration files wait for a later install runs none of its launchables yet.
  const bool later = is_marked_to_be_installed_later(installed_groups, working);
  // When this is skipped, `deferred` stays untouched, and callers see an empty launchables list
  // with nothing left to run.
  if (!later && !skip_launchables) {
    _run_or_defer_launchables(depot, description, working, deferred, update, automatic,
                              std::move(callbacks));
  }
  // Comes after the file phase because the bundles lie in the depot folder, which is where
  // _install_files copies from; removing them earlier would take its sources away.
  _remove_known_bundles(depot, description);
  return !later;
}

// The three parts merge into the record differently: a product replaces the recorded one,
// shortcuts are appended, and an uninstaller is taken only while none is recorded. With several
// depots, the last product and the first uninstaller therefore stand.
void installer::_record_depot_entries(const Depot& depot, const Installer& description) {
  const std::string& folder = depot.local_folder();
  auto& record = *m_installation;

  if (description.has_product()) {
    KELV_LOG_INFO("Saving product information...\n");
    *record.mutable_product() = description.product();
    // Saving after each part, not once at the end, keeps what was recorded so far if a later phase
    // throws.
    _save_installation();
  }

  for (const auto& shortcut : description.shortcuts()) {
    KELV_LOG_INFO("Creating shortcuts...\n");
    *record.add_shortcuts() = shortcut;
    _save_installation();
  }

  if (description.has_uninstaller() && !record.has_uninstaller()) {
    KELV_LOG_INFO("Saving uninstaller information...\n");
    auto* uninstaller = record.mutable_uninstaller();
    // Formatted with an empty tag map, because this runs before _depot_tags has built the working
    // one; only the depot folder is at hand to complete the path.
    uninstaller->set_executable(
        format_path(description.uninstaller().executable(), folder, {}).string());
    for (const auto& argument : description.uninstaller().arguments()) {
      uninstaller->add_arguments(format_path(argument, folder, {}).string());
    }
    KELV_LOG_INFO(" Saved uninstaller: %s\n",
                  kelv::util::protobuf::to_string(*uninstaller, true, true).c_str());
    _save_installation();
  }
}

tag_map installer::_depot_tags(const Installer& description, const tag_map& tags) {
  // The suite's folders first; a caller's tag only where the dictionary has none, the generated
  // ones only where the caller gave none.
  tag_map working = kelv::configuration::paths::configuration_dictionary();
  // insert and emplace leave an existing key alone, so the order of these statements is the
  // precedence. If the dictionary and the caller both define a tag, the dictionary's value stays;
  // swapping the lines would reverse that.
  working.insert(tags.begin(), tags.end());
  working.emplace("{install_rs_installer_log}", kelv::configuration::paths::rs_installer_log_dir());
  working.emplace("{install_curr_time}", kelv::util::time::now());

  // Comes last so that detection starts from the fully seeded map.
  _detect_tags(description, working);
  return working;
}

// Adds each command in its formatted form unless an equal one is recorded, so installing the same
// depot again does not grow the list. It does not save; the commands reach the disk with a later
// phase's save.
void installer::_record_uninstall_commands(const Depot& depot, const Installer& description,
                                           const tag_map& tags) {
  auto& record = *m_installation;
  KELV_LOG_INFO("Adding uninstall commands for depot %s...\n", depot.name().c_str());
  for (const auto& entry : description.uninstall_commands()) {
    // Built before the comparison because the record holds formatted commands. The same entry
    // formatted with another depot folder can therefore differ from the recorded one and be added
    // as well.
    CommandLineConditional command;
    *command.mutable_command() = format_command_line(entry.command(), depot.local_folder(), tags);
    command.set_run_during_the_upgrade(entry.run_during_the_upgrade());
    const std::string text = command.DebugString();
    KELV_LOG_INFO("-- checking uninstall command exists %s\n", text.c_str());
    const auto& recorded = record.uninstall_commands();
    // Looks through the live list, which includes commands added earlier in this loop, so two
    // equal entries in one description are recorded once. The comparison covers the whole message,
    // so commands that differ just in run_during_the_upgrade are both kept.
    if (std::any_of(recorded.begin(), recorded.end(), [&](const CommandLineConditional& known) {
          return google::protobuf::util::MessageDifferencer::Equals(known, command);
        })) {
      continue;
    }
    KELV_LOG_INFO("-- adding uninstall command %s\n", text.c_str());
    *record.add_uninstall_commands() = command;
  }
  KELV_LOG_INFO("... done adding uninstall commands for depot %s.\n", depot.name().c_str());
}

// Registration is best effort: a path that does not resolve or an app that is refused is logged,
// and the loop goes on with the next launchable without affecting the install's result.
void installer::_register_applications(const Installer& description, const tag_map& tags) {
  KELV_LOG_DEBUG("Now trying to register required apps...\n");
  for (const auto& launchable : description.launchables()) {
    if (launchable.register_path().empty()) continue;
    std::string resolved = _resolve_tags(launchable.register_path(), tags);
    // An empty result is how unresolved tags show themselves here. The check must precede the
    // added slash, which would otherwise turn the empty text into "/", the root folder.
    if (resolved.empty()) {
      KELV_LOG_ERROR("Cannot resolve tags for %s ...\n", launchable.register_path().c_str());
      continue;
    }
    resolved += "/";
    KELV_LOG_DEBUG("Trying to register %s ...\n", resolved.c_str());
    if (kelv::util::platform::register_app(resolved, true)) {
      KELV_LOG_INFO("Registered successfully: %s ...\n", resolved.c_str());
    } else {
      KELV_LOG_ERROR("Registering app for %s failed. See previous messages for details\n",
                     resolved.c_str());
    }
  }
}

void installer::_install_drivers(const Depot& depot, const Installer& description) {
  for (const auto& package : description.driver_packages()) {
    // The formatted package is both installed and recorded, so the record carries the form that
    // was handed to the driver step, not the manifest's.
    const auto formatted = format_driver_package(package, depot.local_folder());
    KELV_LOG_INFO("Installing driver package %s...\n", formatted.package_name().c_str());
    _manage_driver(formatted, true);  // its answer is not examined
    *m_installation->add_drivers() = formatted;
    // Saved per package, so that an exception at the second driver still leaves the first one on
    // record.
    _save_installation();
  }
}

void installer::_record_process_control(const Installer& description) {
  auto& record = *m_installation;
  if (description.has_process_control()) {
    // mutable_process_control is called inside the loop, so a description with an empty identifier
    // list does not create the message in the record. The same holds for the extended form below.
    for (const auto& identifier : description.process_control().identifiers()) {
      record.mutable_process_control()->add_identifiers(identifier);
    }
  }
  if (description.has_process_control_ex()) {
    for (const auto& identifier : description.process_control_ex().process_identifiers()) {
      *record.mutable_process_control_ex()->add_process_identifiers() = identifier;
    }
  }
  // Saves even when the description has no process control, which also writes out the uninstall
  // commands that _record_uninstall_commands left in memory.
  _save_installation();
}

void installer::_install_services(const Installer& description, const tag_map& tags) {
  for (const auto& launchable : description.launchables()) {
    if (!launchable.service().empty()) _install_service(launchable, tags);
  }
  _save_installation();
}

// Splits the launchables by their deferred flag, sorts each group by itself and runs the immediate
// ones now. The callbacks go to the immediate run; both callers run the deferred ones without any.
void installer::_run_or_defer_launchables(const Depot& depot, const Installer& description,
                                          const tag_map& tags, deferred_depot_entries& deferred,
                                          bool update, bool automatic, launch_jobs callbacks) {
  std::vector<Launchable> immediate;
  std::vector<Launchable> postponed;
  for (const auto& launchable : description.launchables()) {
    (launchable.deferred() ? postponed : immediate).push_back(launchable);
  }
  sort_launchables_by_default(immediate);
  // The entry is filled only when something is postponed, so a caller can test launchables.empty()
  // before using the depot and tags.
  if (!postponed.empty()) {
    sort_launchables_by_default(postponed);
    deferred.depot = depot;
    deferred.launchables = std::move(postponed);
    // A copy, because the working map belongs to _install_depot and is gone by the time the
    // deferred launchables run.
    deferred.tags = tags;
  }
  _run_depot_launchables(immediate, depot, tags, operation_of(update), automatic,
                         std::move(callbacks));
}

void installer::_remove_known_bundles(const Depot& depot, const Installer& description) {
  for (const auto& file : description.files()) {
    if (!is_known_bundle(file.source())) continue;
    KELV_LOG_INFO("Dalvo Mac installer - Found %s\n", file.source().c_str());
    const fs::path copy = fs::path(depot.local_folder()) / file.source();
    // The agent's bundle is put on m_marked_files and left on disk, whether it exists or not,
    // since this branch comes before the existence check.
    if (file.source() == kAgentBundle) {
      KELV_LOG_INFO("Dalvo Mac installer - Marking to remove %s\n", copy.string().c_str());
      m_marked_files.push_back(copy);
      continue;
    }
    std::error_code error;
    // A missing bundle and one whose state cannot be read are both passed over; the error_code
    // overloads keep either case from ending the install with an exception.
    if (!fs::exists(copy, error) || error) continue;
    KELV_LOG_INFO("Dalvo Mac installer - Removing %s", copy.string().c_str());
    fs::remove_all(copy, error);
  }
}

bool installer::_install_depot(const Depot& depot, deferred_depot_entries& deferred, tag_map tags,
                               std::vector<std::string> file_groups, bool update, bool automatic,
                               bool skip_launchables, launch_jobs callbacks) {
  const auto manifest = load_manifest(depot);
  // A manifest without an installer section yields false before anything is recorded, so false
  // means either nothing to install or launchables that must wait.
  if (!manifest.has_installer()) return false;
  return _install_depot(depot, manifest.installer(), deferred, std::move(tags),
                        std::move(file_groups), update, automatic, skip_launchables,
                        std::move(callbacks));
}

// Installs in dependency order, saves the record and then runs the postponed launchables. Unlike
// install_depot it takes no writer lock and loads no record itself, so that is left to its caller.
void installer::_install_depository(const kelv::protocol::updates::Depository& depository,
                                    bool update, bool automatic) {
  tag_map tags = install_options_to_tags(m_install_options);
  // emplace keeps a value that the install options already gave for this tag.
  tags.emplace("{plugin_path}", "");

  std::vector<Depot> sorted;
  // Sorting comes before any change, so a dependency loop leaves the depots untouched.
  if (!_get_sorted_depots_by_deps(depository, sorted)) {
    KELV_LOG_ERROR("Aborting installing the depository as far it is loop dependency is found.\n");
    return;
  }

  std::vector<deferred_depot_entries> kept;
  for (const auto& depot : sorted) {
    if (depot.state() != kelv::protocol::updates::Depot_State_PRESENT) continue;
    deferred_depot_entries entry;
    // The empty group list means no filtering, so files of every group are considered. The answer
    // is not used: one depot that has to wait does not stop those after it.
    _install_depot(depot, entry, tags, {}, update, false, false, nullptr);
    if (!entry.launchables.empty()) {
      KELV_LOG_DEBUG("Depot \"%s\" has %zu deferred launchables.\n", depot.name().c_str(),
                     entry.launchables.size());
      kept.push_back(std::move(entry));
    }
  }

  // Written before the first deferred launchable starts, so a launchable that fails cannot cost
  // the record of the depots installed above.
  _save_installation();

  // kept was filled in sorted order, so a depot's deferred launchables run after those of the
  // depots it depends on.
  for (const auto& entry : kept) {
    _run_depot_launchables(entry.launchables, entry.depot, entry.tags, operation_of(update),
                           automatic, nullptr);
  }
}

// Holds the writer lock from loading the record until the deferred launchables have run. A
// std::exception from any step is logged and becomes false, though files already copied and saves
// already made stay.
bool installer::install_depot(const Depot& depot, tag_map tags,
                              std::vector<std::string> file_groups, bool skip_launchables,
                              launch_jobs callbacks) {
  kelv::util::writer_lock_guard guard(*this);
  try {
    _load_installation();
    deferred_depot_entries entry;
    const bool result = _install_depot(depot, entry, std::move(tags), std::move(file_groups), false,
                                       false, skip_launchables, std::move(callbacks));
    _save_installation();
    // Reached after the save, so an exception from a deferred launchable gives false although the
    // depot is installed and on record.
    if (!skip_launchables && !entry.launchables.empty()) {
      KELV_LOG_INFO("install_depot:: Deferred launchables not empty.\n");
      _run_depot_launchables(entry.launchables, entry.depot, entry.tags,
                             LaunchableOperation::install, false, nullptr);
    }
    return result;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Failed to install depot %s: %s\n", depot.name().c_str(), e.what());
    return false;
  }
}

}  // namespace kelv::installer
