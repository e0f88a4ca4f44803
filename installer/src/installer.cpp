/*
 * Turns depot manifests into commands that can be run, and starts and ends the process's logging.
 * Template expansion goes through format_path, which the command and driver formatters call once
 * per string on a copy of the message. The depot loaders end in the file overload of
 * load_manifest, and find_installer goes through them until one manifest yields a command.
 * initialize_logger loads the feature flags before it looks at its argument, because the
 * default-log branch depends on one of them. The engine method at the end recreates or repairs a
 * folder's permissions and reports success as a bool.
 */
#include "installer/src/installer.h"

#include <algorithm>
#include <system_error>

#include "controller/controller.h"
#include "dalvo/logging.h"
#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "feature_flags/loaders.h"
#include "filesystem/operations.h"
#include "host/users.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "logging/config.h"
#include "platform/file_io.h"
#include "process/process.h"
#include "protobuf/protobuf.h"

namespace kelv::installer {
namespace {

namespace fs = kelv::filesystem;
using kelv::protocol::installer::CommandLine;
using kelv::protocol::installer::DriverPackage;
using kelv::protocol::manifest::Manifest;
using kelv::protocol::updates::Depot_State_PRESENT;
using LogController = utils::object_oriented::SharedSingleton<kelv::logging::Controller>;

constexpr char kManifestFile[] = "manifest.json";
constexpr char kComponent[] = "installer";
constexpr char kProcessName[] = "kelvpilvex_installer";

// Depot and Depot_Info carry the same three fields the manifest lookup needs.
template <typename DepotLike>
Manifest load_depot_manifest(const DepotLike& depot) {
  // Both early returns give a default manifest without a log line: a depot without a manifest is
  // an ordinary case, while a listed manifest that is missing on disk is logged as an error by the
  // file overload.
  if (depot.state() != Depot_State_PRESENT) return {};
  const auto& files = depot.files();
  if (std::find(files.begin(), files.end(), kManifestFile) == files.end()) return {};
  return load_manifest(fs::path(depot.local_folder()) / kManifestFile);
}

// The command line's rule for a log file: not ending in "/" and with the extension ".log" or
// ".txt" exactly. Anything else is taken as a folder.
bool names_log_file(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.back() == '/') return false;
  // The comparison is case-sensitive: "/tmp/run.log" names a file, while "/tmp/run.LOG" and
  // "/tmp/run.log.1" count as folders.
  const std::string extension = path.extension().string();
  return extension == ".log" || extension == ".txt";
}

// The two callers differ only in flags and log file. An empty `log_file` leaves the choice of path
// to Config, which initialize_logger then reads back with getLogFilePath.
kelv::logging::Config logging_config(kelv::logging::ConfigFlags flags,
                                     const std::string& log_file) {
  kelv::logging::Config config(kComponent, kelv::configuration::paths::logging_product(), flags,
                               log_file, "", {}, kelv::logging::LogLevel::Error,
                               kelv::logging::Config::s_default_log_message_pattern);
  config.addMessageFilterFunctions(kelv::configuration::logging::defaultLoggingFilterFunctions());
  return config;
}

void load_feature_flags() {
  using kelv::util::feature_flags::features;
  // Only a missing registry is created; with an existing one both sources are simply loaded again.
  if (!features::s_instance) features::create_singleton();
  kelv::util::feature_flags::list_loader(kelv::util::feature_flags::kDefaultListFile).load();
  kelv::util::feature_flags::json_loader().load(kelv::configuration::paths::features_cache());
}

}  // namespace

fs::path format_path(const fs::path& templ, const fs::path& depotFolder, const tag_map& tags) {
  auto dictionary = kelv::configuration::paths::configuration_dictionary();
  dictionary.emplace("{depot}", depotFolder.string());
  // Assignment replaces a key that emplace has already set: with depot folder "/a" and a tag
  // "{depot}" of "/b", "{depot}/run" becomes "/b/run".
  for (const auto& [key, value] : tags) dictionary[key] = value;
  return fs::path(kelv::configuration::paths::format_template(templ.string(), dictionary));
}

CommandLine format_command_line(const CommandLine& command, const std::string& depotFolder,
                                const tag_map& tags) {
  CommandLine formatted = command;
  // The copy brings the unformatted arguments along; without this they would stand in front of the
  // formatted ones. The loop reads from `command`, so clearing the copy loses nothing, and count
  // and order stay the same.
  formatted.clear_arguments();
  formatted.set_executable(format_path(command.executable(), depotFolder, tags).string());
  for (const auto& argument : command.arguments()) {
    formatted.add_arguments(format_path(argument, depotFolder, tags).string());
  }
  return formatted;
}

DriverPackage format_driver_package(const DriverPackage& package, const std::string& depotFolder) {
  DriverPackage formatted = package;
  // Edits the copy in place, so a driver's other fields survive.
  for (auto& driver : *formatted.mutable_drivers()) {
    driver.set_source(format_path(driver.source(), depotFolder, {}).string());
  }
  return formatted;
}

Manifest load_manifest(const fs::path& file) {
  Manifest manifest;
  std::error_code error;
  const auto status = fs::status(file, error);
  // The error_code overload reports a failed lookup without throwing, so a path that cannot be
  // examined ends the same way as a missing file.
  if (error || status.type == fs::file_type::not_found) {
    KELV_LOG_ERROR("manifest file does not exist: %s\n", file.string().c_str());
    return manifest;
  }
  const std::string contents = kelv::util::platform::bin_read(file.string());
  // An empty read skips the parser and so logs no parse error; the empty manifest still reaches
  // the debug line below.
  if (!contents.empty()) {
    KELV_LOG_DEBUG("contents: %s\n", contents.c_str());
    google::protobuf::util::Status parsed;
    // The caller is not told of a failed parse: it sees a manifest whose has_installer() is false,
    // just as for a depot without an installer.
    if (!kelv::util::protobuf::proto_from_json_string(contents, &manifest, true, false, &parsed)) {
      KELV_LOG_ERROR("Error occured while parsing manifest! Error code: '%s'\n",
                     parsed.ToString().c_str());
    }
  }
  KELV_LOG_DEBUG("loaded manifest:\n%s\n",
                 kelv::util::protobuf::to_string(manifest, true, true).c_str());
  return manifest;
}

Manifest load_manifest(const kelv::protocol::updates::Depot& depot) {
  return load_depot_manifest(depot);
}

Manifest load_manifest(const kelv::protocol::updates::Depot_Info& depot) {
  return load_depot_manifest(depot);
}

bool find_installer(const kelv::protocol::updates::Depository& depository,
                    kelv::platform::Process* process) {
  for (const auto& depot : depository.depots()) {
    if (depot.state() != Depot_State_PRESENT) continue;
    KELV_LOG_INFO("  checking if depot %s has an installer...\n", depot.name().c_str());
    const Manifest manifest = load_manifest(depot);
    if (!manifest.has_installer()) continue;
    KELV_LOG_INFO("  found an installer section...\n");
    // The section and the command inside it are separate: a manifest that lists only launchables
    // passes the first check, fails this one, and the search moves on to the next depot.
    if (!manifest.installer().has_installer()) continue;

    const CommandLine& command = manifest.installer().installer();
    // First use of `process`, after the last check that can reject the depot; moving it up would
    // break the promise to leave `process` untouched on false.
    process->setPath(format_path(command.executable(), depot.local_folder(), {}).string());
    for (const auto& argument : command.arguments()) process->addArgument(argument);
    return true;
  }
  KELV_LOG_INFO("  unable to find an installer for the depository!\n");
  return false;
}

fs::path initialize_logger(const fs::path& folder) {
  load_feature_flags();

  if (!folder.empty()) {
    const std::string log_file =
        names_log_file(folder)
            ? folder.string()
            : (folder / kelv::logging::Config::createFileName(kProcessName)).string();
    LogController::createSingleton(kelv::logging::Type::Plain,
                                   logging_config(kelv::logging::LoggingToFile, log_file));
    if (LogController::s_instance) LogController::s_instance->EnableUserLogging();
    // For a file argument such as "/tmp/run.log" the caller gets that file's path back, not
    // "/tmp".
    return folder;
  }

  // With the flag off the function leaves before the controller is dropped, so one that is already
  // running stays in place.
  if (!kelv::util::feature_flags::is_enabled(kelv::util::feature_flags::keys::logging_enabled,
                                             false)) {
    return {};
  }
  // createSingleton throws when a controller exists, so the old one has to go first. The branch
  // for a given folder does not do this and lets the exception out.
  if (LogController::s_instance) LogController::destroySingleton();
  const auto config =
      logging_config(kelv::configuration::logging::defaultLoggingConfigFlags(), std::string());
  LogController::createSingleton(kelv::logging::Type::Plain, config);
  if (!LogController::s_instance) return {};
  // Config picked the file name itself, so the path is asked of the same object that was handed to
  // the controller.
  return fs::path(config.getLogFilePath()).parent_path();
}

void release_logger() {
  // The check makes a second call, or a call after logging was never set up, do nothing.
  if (LogController::s_instance) LogController::destroySingleton();
}

bool installer::fix_folder_permissions(const fs::path& folder, bool recreate) {
  const std::string path = folder.string();
  if (recreate) {
    std::error_code error;
    // Removing nothing is only worth a warning: the folder may not have existed, and creation goes
    // ahead either way.
    if (fs::remove_all(folder, error) == 0) {
      KELV_LOG_WARN("Nothing is removed during fixing updater folder permissions. Err: %d",
                    error.value());
    }
    if (!kelv::util::platform::create_dir_admin_writable_only(path)) return false;
    // mkdir's mode passes through the umask; the folder must end up 0755 whatever it was.
    return kelv::util::platform::change_mode(path, 0755) == 0;
  }

  std::error_code error;
  // A link is refused because a permission change through it could land on its target. The value
  // of `error` is not examined: a failed exists() answers false and is refused too.
  if (!fs::exists(folder, error) || fs::is_symlink(folder, error)) {
    KELV_LOG_ERROR(
        "Cannot fix updater folder on update! It doesn't exist or it is a symlink/junction\n");
    return false;
  }
  if (!kelv::util::platform::make_dir_admin_writable_only(path)) {
    KELV_LOG_ERROR("Cannot fix updater folder! Error occured during applying permissions!\n");
    return false;
  }
  // Looks again after the change, since the path could have become a link after the first check;
  // the call then reports failure.
  if (fs::is_symlink(folder, error)) {
    KELV_LOG_ERROR("Cannot fix updater folder! It is still a symlink!\n");
    return false;
  }
  return true;
}

}  // namespace kelv::installer
