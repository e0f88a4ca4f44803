#pragma once
// The installer engine: one object per process that installs, upgrades and uninstalls the suite's
// depository on this machine and keeps the installation record that an uninstall works from.
//
//   kelv::installer::installer::create_singleton();
//   auto& engine = *kelv::installer::installer::s_instance;
//   engine.set_install_options(options);
//   ...
//   kelv::installer::installer::s_instance.reset();   // the pipeline goes first, then the record
//
// Ownership: the engine owns its installation record, its pipeline (built from
// kelv::pipeline::default_configuration over the updater storage folder, with a weak reference to
// the engine's own reporting handler) and the handler. Construction throws what the pipeline's
// constructor throws.
//
// Threads: every public operation that changes state takes the engine's writer lock (the engine
// is its own kelv::util::rw_lock) for its whole run, waits for child processes included. The lock
// is not re-entrant: operations whose names begin with an underscore assume that the caller
// holds it and never take it. Static operations touch only their arguments and may run on any
// thread.
//
// The installation record: "installation.json" in the updater storage folder
// (kelv::configuration::paths::pipeline_installation_file()). It is replaced whole on disk, so a
// reader sees the old record or the new one, never a part. A previous installation counts as
// present when the record has an `uninstaller`.

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compat/utilkit/time_span.h"
#include "filesystem/path.h"
#include "installer/src/depot_order.h"
#include "installer/src/install_options.h"
#include "installer/src/install_tags.h"
#include "installer/src/installation_tracking.h"
#include "utils/rw_lock.h"
#include "utils/singleton.h"

namespace kelv::pipeline {
class ireporting_handler;
class pipeline;
}  // namespace kelv::pipeline

namespace kelv::protocol::installer {
class CommandLine;
class DriverPackage;
class DriverPackage_Driver;
class DriverStore;
class Installation;
class Installer;
class Installer_File;
class Installer_Launchable;
class Installation_Autostartable;
class Installation_File;
class Installation_Service;
class Product;
class Shortcut;
enum Installer_Launchable_ConditionalMask : int;
}  // namespace kelv::protocol::installer

namespace kelv::protocol::updates {
class Depository;
class Depot;
}  // namespace kelv::protocol::updates

namespace kelv::util {
class process_control;
}

namespace kelv::installer {

class engine_test_access;
struct deferred_depot_entries;

// The extension of an application bundle's folder.
inline constexpr const char* s_app_bundle_extension = ".app";

class installer : public kelv::util::singleton<installer>, public kelv::util::rw_lockable {
 public:
  using Installation = kelv::protocol::installer::Installation;
  using CommandLine = kelv::protocol::installer::CommandLine;
  using ConditionalMask = kelv::protocol::installer::Installer_Launchable_ConditionalMask;

  // Builds the pipeline and the reporting handler, and sets path conversion up for UTF-8
  // (kelv::filesystem::path::setup_current_locale; the global locale is left alone).
  installer();
  ~installer() override;

  // Replaces the engine's options by a copy of `options`, under the writer lock.
  void set_install_options(const install_options& options);

  // Always false on this platform.
  static bool desktop_shortcuts_present(const Installation& installation);

  // ---- The installation record file ----

  // The record read from `file`; empty when the file is empty, missing or malformed (JSON with a
  // syntax error or a comment: a warning; JSON the schema refuses: an error line). Members the
  // schema does not define are ignored; a member given twice keeps its last value. Never throws.
  static Installation load_installation(const kelv::filesystem::path& file);
  // Writes the record to `file` (missing folders are made): JSON members sorted by name at every
  // level, two-space indentation, UTF-8 unescaped, mode 0644 whatever the umask. The file is
  // replaced whole (a new file beside it, flushed, renamed over it, the folder flushed): a link
  // at the name is replaced, not followed. A failure is logged; the old file stays as it was.
  static void save_installation(const Installation& record, const kelv::filesystem::path& file);

  // ---- Executables ----

  // Whether the executable's code signature passes: with `internal`, the signature must be the
  // running program's own signer's; without, any signature the host trusts. Reads the file by
  // path: for programs that something else starts later (launchd). What the engine runs itself
  // goes through launch_and_wait's descriptor check instead. Lets through the exception of
  // kelv::api::IsInternalClient for a signing certificate that cannot be read.
  static bool validate_executable(const std::string& executable, bool internal);

  // Runs the command with its arguments followed by `extra`, and waits for it: true when it was
  // started and ended by exiting, whatever its exit code.
  //
  // What runs is exactly the file that was checked (opened once, checked through that
  // descriptor, started from it): as root a root-owned regular file writable by nobody else;
  // signed by the running program's own signer (whatever `internal` says). A command marked
  // `is_system` skips the signature only when the file and every folder of its real path belong
  // to root and are writable by nobody else (see checked_executable.h).
  //
  // The wait is bounded: `span` counts in wait steps (wait_step(), one second unless changed);
  // past it the child gets SIGTERM, 5 steps later SIGKILL, is reaped, and the answer is false.
  // A zero span stops the child at once.
  //
  // Throws kelv::filesystem::filesystem_error when the executable's existence cannot be tested
  // for another reason than its absence.
  static bool launch_and_wait(const CommandLine& command, bool internal,
                              const std::vector<std::string>& extra,
                              const kelv::compat::utilkit::TimeSpan& span);

  // ---- Depository order ----

  // "{plugins_install_list}" mapped to the plug-in identifiers the options ask for (Office first,
  // each after one blank); the empty text when none.
  static tag_map install_options_to_tags(const install_options& options);

  // Whether a launchable with `mask` runs on `operation` in an automatic or manual run.
  static bool check_conditional_mask(ConditionalMask mask, LaunchableOperation operation,
                                     bool automatic);

  // ---- Folder repair ----

  // Brings the updater storage folder into its required state: owned by root:wheel, mode 0755,
  // everything below it likewise, and never a symbolic link.
  //
  // `recreate` true: removes the folder with everything in it and creates it empty (a failed
  // removal is logged and the creation decides). `recreate` false: a missing folder or a link is
  // refused, the link and its target left alone; otherwise ownership and modes are applied to the
  // folder and every entry below it without following links. Failures show in the answer and an
  // error line; errors of the folder walk itself (kelv::filesystem::filesystem_error) pass.
  static bool fix_folder_permissions(const kelv::filesystem::path& folder, bool recreate);

  // ---- Uninstall removals ----
  // (uninstall_files.cpp, uninstall_untracked.cpp) Every item goes through removal.h: by machine
  // path below the host root, never through a link; a refused path fails like any removal, with
  // the system's text. A missing item counts as removed. Each failure is a log line; nothing
  // throws for it. The first three assume the writer lock (the uninstall sequence holds it).
  //
  // Each works through its list with one scan: a handled entry leaves the list and the scan
  // starts again at the first entry; an entry that stays is tried again after every later change.

  // Removes each recorded file (a link itself, an empty folder too). One that cannot be removed is
  // renamed aside in its folder, its extension replaced by a random UUID, and moves to
  // `renamed_items`; the new name is saved before the rename. A file entry that has become a
  // folder holding entries stays listed. Saves the record at the end (also with no files).
  void _uninstall_files();
  // Removes each recorded folder when empty, saving after every change; an ".app" folder is
  // removed with its content. A folder that still holds entries stays listed (another vendor's
  // items are never touched) and goes once its recorded children are gone; one failing otherwise
  // is renamed aside like a file. With no folders: the name line only, no save.
  void _uninstall_folders();
  // Removes each renamed item with everything below it, taking it out of the record; never saves.
  void _uninstall_renamed();
  // Removes what the suite leaves without recording it (the launch agent's list, log, analytics,
  // settings and storage folders, the record file, every home's settings folder) through
  // _remove_all (uninstall_untracked.h). Takes no lock.
  void _uninstall_untracked();

 private:
  friend class engine_test_access;

  // The PRESENT depots of `depository` in an order where each follows the depots it depends on
  // (among depots freed together, the depository's order). False on a dependency cycle, a
  // self-dependency or a dependency on a depot that is not PRESENT; `sorted` then holds the
  // depots placed so far.
  static bool _get_sorted_depots_by_deps(const kelv::protocol::updates::Depository& depository,
                                         std::vector<kelv::protocol::updates::Depot>& sorted);

  // Replaces the record from the installation file when it exists; a missing file leaves it
  // unchanged. As root the file is read only when it is root's own and nobody else can change it
  // (installation_record.h); otherwise the record becomes empty, with an error line. Throws
  // kelv::filesystem::filesystem_error when the existence test fails for another reason.
  void _load_installation();
  void _save_installation();

  // Record a copied file (by the digest of its path text) or a created folder (by its exact
  // text). In memory only; see installation_tracking.h.
  void _track_file(const kelv::filesystem::path& path, bool register_library);
  void _track_folder(const kelv::filesystem::path& path);

  // Platform hooks: nothing to record on this platform; each answers true.
  bool _register_product(const kelv::protocol::installer::Installer& installer,
                         const std::string& name);
  bool _install_shortcut(const kelv::protocol::installer::Shortcut& shortcut);
  bool _register_library(const kelv::protocol::installer::Installer_File& file,
                         const kelv::protocol::updates::Depot& depot);
  bool _install_driver(const kelv::protocol::installer::DriverPackage& package);

  // ---- Depot files (each assumes the writer lock) ----

  // Applies the description's detection rules in order to `tags`: a rule may add its tag from a
  // file path, another tag or an application bundle, check landmarks relative to it and replace
  // its value by a canonical path, or remove the tag when the location proves wrong. Logs
  // nothing. Throws kelv::filesystem::filesystem_error when a candidate's status or the regular-
  // file test of a "./" landmark fails for another reason than absence.
  static void _detect_tags(const kelv::protocol::installer::Installer& installer, tag_map& tags);

  // Copies the description's files from the depot folder to their formatted destinations, one
  // file or link at a time, records each target and created folder, registers copied ".app"
  // bundles, and adds the groups of selected entries to `installed_groups`. Empty `groups`
  // selects every entry. Sources must lie inside the depot folder and destinations must be
  // absolute; targets are reached without following links that another user could have set, and
  // each target is replaced whole (a new file renamed over it). Refused or failed entries are
  // logged and skipped. Throws kelv::filesystem::filesystem_error when a missing folder cannot be
  // made or the source tree cannot be walked; what was copied and recorded before stays.
  void _install_files(const kelv::protocol::updates::Depot& depot,
                      const kelv::protocol::installer::Installer& installer,
                      const std::vector<std::string>& groups, const tag_map& tags,
                      std::set<std::string>& installed_groups);

  // Puts, for each regional file, the variant that suits the current depository's region in
  // place of the default file in the depot folder, and deletes the variants that do not suit.
  // A failed rename is logged; a failed deletion throws kelv::filesystem::filesystem_error.
  void _install_regional_files(const kelv::protocol::updates::Depot& depot,
                               const kelv::protocol::installer::Installer& installer);

  // The text with its placeholder (see resolve_tags.h) replaced, at its first occurrence, by the
  // tag's value; the text itself when it has no placeholder; "" when the tag is absent or empty.
  static std::string _resolve_tags(std::string text, std::map<std::string, std::string> tags);

  std::unique_ptr<Installation> m_installation;
  // Lookups of the record's file digests and folder texts; reset whenever the record is replaced
  // or cleared other than through _track_file/_track_folder.
  installation_index m_installation_index;
  std::shared_ptr<kelv::pipeline::ireporting_handler> m_reporting_handler;
  std::unique_ptr<kelv::pipeline::pipeline> m_pipeline;
  bool m_full_uninstall = false;
  install_options m_install_options;
  std::vector<kelv::filesystem::path> m_marked_files;
  std::unique_ptr<kelv::protocol::installer::DriverStore> m_next_driver_store;

  // ---- Commands, services and processes ----
  // (commands.cpp, processes.cpp). Paths are macOS paths; programs the engine runs itself are
  // opened once and checked through that descriptor (checked_executable.h), so a file swapped in
  // after the check never runs. A command marked `is_system` skips the signature only when the
  // file and every folder of its real path are root's and writable by nobody else.
 public:
  using Launchable = kelv::protocol::installer::Installer_Launchable;
  using LaunchableService = kelv::protocol::installer::Installation_Service;

  // Starts the command without a shell. Without `as_console_user`: exactly the checked file, as a
  // child in the engine's session that inherits the engine's standard streams; waited for when
  // `wait` is set, else left to run. With `as_console_user`: the checked executable through
  // "/usr/bin/open" (which starts it for the person at the console), always waited for, its
  // standard error collected for the log. Refusals and failures are log lines; nothing throws
  // for them.
  void run_command_detached(const CommandLine& command, bool as_console_user, bool wait);

  // Whether the executable that the launchd property list names passes validate_executable.
  // The second argument is not read.
  static bool validate_service(const std::string& plist, const std::string& unused, bool internal);

  // Puts the launchables in their default launch order: system services, then console-user
  // services, then the rest, each group in its former order.
  static void sort_launchables_by_default(std::vector<Launchable>& launchables);

  // Takes the writer lock for its whole run: reloads the record, asks every listed process to
  // shut down and waits for them, killing what still runs once the time-out has passed (see
  // _wait_and_kill_processes).
  void stop_processes(std::chrono::milliseconds timeout);

  // Runs the launchables of a PRESENT depot's manifest for `operation` as a manual run, under the
  // writer lock. Any other depot: returns at once without taking the lock.
  void start_processes_for(const kelv::protocol::updates::Depot& depot,
                           LaunchableOperation operation);

 private:
  // Records the launchable's service when its executable carries the suite's signature.
  void _install_service(const Launchable& launchable,
                        const std::map<std::string, std::string>& tags);
  // Writes the install options' permission choices to the app-permissions file (when the options
  // are valid) and records the file when it exists.
  void _write_app_permissions();
  // Loads the launchable's daemon, or bootstraps its agent in the console user's domain, when
  // the executable its property list names carries the suite's signature.
  void _run_service(const Launchable& launchable, const std::map<std::string, std::string>& tags);
  void _run_user_service(const Launchable& launchable, const kelv::protocol::updates::Depot& depot);
  // Moves the launchables for which `condition` holds to the front, keeping both groups' order.
  // The condition is called once per element, in order; an empty function throws
  // std::bad_function_call on a non-empty vector.
  static void _sort_launcbales(std::vector<Launchable>& launchables,
                               const std::function<bool(Launchable&)>& condition);

  // Converts the record's older process list, then asks each listed process to stop (the front
  // end is killed and its executable loses its execute bits). With `lockdown` the controllers
  // are appended to `controllers`.
  void _stop_processes(bool lockdown,
                       std::list<std::unique_ptr<kelv::util::process_control>>& controllers);
  // Waits for the listed processes to end, one pass per wait step (launch_and_wait.h; the
  // time-out counts 1000 ms per step): kills what runs in the first pass at or past `timeout`,
  // gives up three passes later.
  void _wait_and_kill_processes(std::chrono::milliseconds timeout);
  // Stops everything, writes the app-permissions file, restarts the recorded services. The front
  // end gets back the mode it had before the stop.
  void _write_app_permissions_and_restart_services();
  bool _restart_service(const LaunchableService& service);

  // The front end's executable as _stop_processes found it before clearing its execute bits.
  struct saved_file_mode {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned mode = 0;
  };
  std::unique_ptr<saved_file_mode> m_frontend_mode;

  // ---- Uninstall sequence and drivers ----
  // (uninstall.cpp) The sequence removes what the installation record lists. No operation reports
  // failure: each problem is a log line and the sequence goes on with its next step.
 public:
  // Takes the writer lock for the whole run: reloads the record, stops the listed processes
  // (waiting up to 30 s, then killing), removes the recorded services (those in `kept_services`,
  // compared with the recorded property-list path exactly, stay), runs the recorded uninstall
  // commands, removes recorded files, folders and renamed items, and outside an upgrade the
  // updater storage folder (the record's file with it). During an upgrade, commands not meant
  // for an upgrade are skipped and the storage folder stays.
  void uninstall(bool during_upgrade, const std::vector<std::string>& kept_services);
  // Sets the full-uninstall flag (never cleared), runs uninstall outside an upgrade, then removes
  // the leftovers no record holds (_uninstall_untracked), after the lock is released.
  void full_uninstall(const std::vector<std::string>& kept_services);
  // A full uninstall that keeps the updater's own launch daemon until the end, then removes its
  // launchd job.
  void veiled_uninstall();
  // Reloads the record and removes the items an earlier uninstall renamed aside. Takes no lock;
  // does not save.
  void clean();
  // Unloads every recorded service not kept (agents from the console user's domain), taking each
  // out of `installation` and saving the engine's record after each one, whatever launchd did.
  // Each kept service ends with an error line. Assumes the writer lock.
  void stop_and_delete_services(Installation& installation,
                                const std::vector<std::string>& kept_services);
  // Unloads the service (or boots the agent out); the record is not touched. Always true.
  bool _uninstall_service(const LaunchableService& service);
  // Runs each recorded uninstall command, its tags "{uninstall_rs_installer_log}" and
  // "{uninstall_curr_time}" filled in, through launch_and_wait (checked as that describes), one
  // after the other; results are not looked at and the commands stay recorded. During an upgrade
  // the commands not meant for one are skipped. Assumes the writer lock.
  void _execute_uninstall_commands(bool during_upgrade);

  // Nothing to do on this platform: each answers as shown.
  static bool set_device_ownership(const std::string& first, const std::string& second);
  static bool _reset_device_ownership();
  static bool _unregister_product(const kelv::protocol::installer::Product& product);
  static void _uninstall_autostartable(
      const kelv::protocol::installer::Installation_Autostartable& autostartable);
  static bool _uninstall_shortcut(const kelv::protocol::installer::Shortcut& shortcut);
  static bool _run_regsrv(const std::string& path, bool unregister);
  static bool check_for_reboot();
  static void _unregister_library(const kelv::protocol::installer::Installation_File& file);

  // (drivers.cpp) Driver packages: plug-ins copied into their (macOS) destination folder and
  // kernel extensions into the extensions folder. Neither takes a lock.

  // Installs (copies, then loads a kernel extension or restarts a plug-in's services) or removes
  // (unloads a kernel extension, removes, restarts a plug-in's services) each driver of the
  // package. A driver whose source names no entry ("", ending in "/", ".", "..") or a plug-in
  // without an absolute destination is refused with an error line. Each failure is one log
  // line; always true. Removals go through removal.h.
  bool _manage_driver(const kelv::protocol::installer::DriverPackage& package, bool install);
  bool _uninstall_driver(const kelv::protocol::installer::DriverPackage& package);
  // The driver packages of the depository's PRESENT depots' manifests, in depot order.
  static kelv::protocol::installer::DriverStore _driver_store(
      const kelv::protocol::updates::Depository& depository);
  // Replaces the next driver store by that of the pipeline's next depository.
  void _load_next_drivers();
  // Whether the next driver store lacks a driver of that package with the same source file name
  // and the same other fields.
  bool _has_driver_update(const std::string& package_name,
                          const kelv::protocol::installer::DriverPackage_Driver& driver);
  // The driver without its source, serialised; equal texts mean equal other fields.
  static std::string _serialized_driver_config(
      const kelv::protocol::installer::DriverPackage_Driver& driver);
  // False with `force` or in a full uninstall; otherwise whether nothing changed.
  bool _skip_driver(const std::string& package_name,
                    const kelv::protocol::installer::DriverPackage_Driver& driver, bool force);

  // ---- Depot installation ----
  // (install_depot.cpp, depot_launchables.cpp) Depots are folders that the pipeline has unpacked;
  // a depot's manifest ("manifest.json" in its folder) carries its installer description.
 public:
  // Jobs that a launchable run leaves to its caller instead of running them; each is later called
  // once with true to cancel it or false to run it (any thread; it waits for what it starts).
  using launch_jobs = std::shared_ptr<std::vector<std::function<void(bool)>>>;

  // Installs one depot as a manual install under the writer lock: reloads the record, installs,
  // saves, then runs the depot's deferred launchables unless `skip_launchables`. False when the
  // manifest has no installer description, when the depot waits for a later install, or after a
  // std::exception (logged; what was saved before stays on disk).
  bool install_depot(const kelv::protocol::updates::Depot& depot, tag_map tags,
                     std::vector<std::string> file_groups, bool skip_launchables,
                     launch_jobs callbacks);

 private:
  // Installs the PRESENT depots of the depository in dependency order, saves the record, then runs
  // the launchables the depots deferred. A dependency cycle installs and saves nothing. Exceptions
  // of a depot install pass to the caller.
  void _install_depository(const kelv::protocol::updates::Depository& depository, bool update,
                           bool automatic);
  // Loads the depot's manifest and installs its installer description; false when it has none.
  bool _install_depot(const kelv::protocol::updates::Depot& depot, deferred_depot_entries& deferred,
                      tag_map tags, std::vector<std::string> file_groups, bool update,
                      bool automatic, bool skip_launchables, launch_jobs callbacks);
  // Works through the description in the phases below: record entries, tags, uninstall
  // commands, regional and other files, registrations, drivers, process control, services, app
  // permissions, launchables (run now or left in `deferred`) and known bundle copies in the depot
  // folder. The record is saved after the product, each shortcut, the uninstaller, each driver
  // package, process control and services. False exactly when the depot's integration files wait
  // for a later install. Exceptions of a phase pass to the caller.
  bool _install_depot(const kelv::protocol::updates::Depot& depot,
                      const kelv::protocol::installer::Installer& description,
                      deferred_depot_entries& deferred, tag_map tags,
                      std::vector<std::string> file_groups, bool update, bool automatic,
                      bool skip_launchables, launch_jobs callbacks);
  // The phases of a description's install, in the order it runs them.
  //
  // Records the product, each shortcut and, when the record has none yet, the uninstaller (its
  // paths formatted against the depot folder), saving after each.
  void _record_depot_entries(const kelv::protocol::updates::Depot& depot,
                             const kelv::protocol::installer::Installer& description);
  // The suite's folder dictionary, then the caller's `tags` where the dictionary has none, then
  // the generated log folder and time, then the description's detection rules (_detect_tags).
  static tag_map _depot_tags(const kelv::protocol::installer::Installer& description,
                             const tag_map& tags);
  // Adds each uninstall command, formatted with `tags`, that the record does not hold yet. In
  // memory only.
  void _record_uninstall_commands(const kelv::protocol::updates::Depot& depot,
                                  const kelv::protocol::installer::Installer& description,
                                  const tag_map& tags);
  // Registers the application bundle of each launchable that names one; failures are log lines.
  void _register_applications(const kelv::protocol::installer::Installer& description,
                              const tag_map& tags);
  // Hands each driver package to _manage_driver, then records it and saves.
  void _install_drivers(const kelv::protocol::updates::Depot& depot,
                        const kelv::protocol::installer::Installer& description);
  // Adds the description's process identifiers to the record, then saves (also with none).
  void _record_process_control(const kelv::protocol::installer::Installer& description);
  // Records the service of each launchable that has one (_install_service), then saves.
  void _install_services(const kelv::protocol::installer::Installer& description,
                         const tag_map& tags);
  // Runs the launchables not marked deferred at once, in their default order; the deferred ones
  // go, in theirs, to `deferred` with the depot and `tags` (left alone when there are none).
  void _run_or_defer_launchables(const kelv::protocol::updates::Depot& depot,
                                 const kelv::protocol::installer::Installer& description,
                                 const tag_map& tags, deferred_depot_entries& deferred, bool update,
                                 bool automatic, launch_jobs callbacks);
  // Removes the copies of known bundles (s_known_bundle_names) from the depot folder; the agent's
  // is only marked, for the end of the install.
  void _remove_known_bundles(const kelv::protocol::updates::Depot& depot,
                             const kelv::protocol::installer::Installer& description);
  // Runs the launchables in the given order whose mask passes for `operation`: services through
  // _run_service/_run_user_service, commands through run_command_detached (the "ambrec" depot's
  // waited for, or left in `callbacks` as jobs when given). Exceptions pass to the caller.
  void _run_depot_launchables(const std::vector<Launchable>& launchables,
                              const kelv::protocol::updates::Depot& depot,
                              const std::map<std::string, std::string>& tags,
                              LaunchableOperation operation, bool automatic, launch_jobs callbacks);

  // ---- Install road, analytics folder, voice settings and autolaunch ----
  // (install_road.cpp, install_preparation.cpp; see install_preparation.h for what is trusted in
  // the user's folder and for an agent.)
 public:
  // Installs the pipeline's next build under the writer lock: the same build only purges the
  // next build (and starts the front end unless quiet); otherwise the previous installation's
  // uninstaller runs (an upgrade), the next build is promoted and its depots installed, the
  // console user's agents started, the companions told, the front end started in a manual run
  // and the marked files removed. Failures reach only the log; without `automatic` in the options
  // nothing is changed. A std::exception ends the run with a log line.
  void install();
  // Makes the analytics storage folder ready (root's, empty of anything added during its repair,
  // writable by every user): true when it is. `recreate` empties it; without, a folder with
  // contents is left as it is. Lets kelv::filesystem::filesystem_error of its tests through.
  static bool create_quellan_storage_directory(bool recreate);
  // For each console-user service of the saved record: bootstraps its agent (`autolaunch`, after
  // the checks of install_preparation.h) or boots it out. The second argument is not read.
  static void assert_autolaunch(bool autolaunch, bool unused);

 private:
  // False (after a refresh's restart of services, and a purge of the next build) when the next
  // build is the current one, by build identifier ignoring letter case.
  bool _assert_clean_install_or_update();
  // Starts the front end as the console user without waiting, unless the options say quiet.
  void _try_launch_frontend();
  // Moves the voice application's keys from the console user's settings store into a new store
  // of its own, when there is a settings store and no voice store yet.
  void _migrate_voice_settings_if_needed();
};

}  // namespace kelv::installer
