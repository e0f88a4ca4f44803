#pragma once
// The installer engine's services for a host that installs the suite: finding the core installer
// of a depository through its depots' manifests, filling the engine's path and command templates
// for a depot, and setting up and releasing the installer's logging. The engine object itself
// (installer::fix_folder_permissions among its services) is in engine.h, included here.
//
//   kelv::platform::Process core;
//   if (kelv::installer::find_installer(pipeline->next_depository(), &core)) ...
//   const auto log_folder = kelv::installer::initialize_logger(arguments.log);  // "" for default
//   ...
//   kelv::installer::release_logger();
//
// Templates: a tag map goes from a placeholder written with its braces ("{depot}") to its text.
// Every template is expanded against the suite's folder placeholders, then "{depot}" (the depot
// folder), then the caller's tags, later ones overriding earlier ones.
//
// Lookup and formatting keep no state, throw nothing for missing or malformed manifests (those
// are logged and give an empty or partly filled manifest) and may run on any thread. The logger
// functions change process-wide state (the feature-flag registry, the log controller singleton)
// and belong to the main thread at start and end; other threads may log meanwhile.

#include <string>

#include "filesystem/path.h"
#include "installer/src/engine.h"

namespace kelv::platform {
class Process;
}

namespace kelv::protocol::installer {
class CommandLine;
class DriverPackage;
}  // namespace kelv::protocol::installer

namespace kelv::protocol::manifest {
class Manifest;
}

namespace kelv::protocol::updates {
class Depository;
class Depot;
class Depot_Info;
}  // namespace kelv::protocol::updates

namespace kelv::installer {

// The template with every placeholder replaced; the text is otherwise carried unchanged.
kelv::filesystem::path format_path(const kelv::filesystem::path& templ,
                                   const kelv::filesystem::path& depotFolder, const tag_map& tags);

// A copy of the command whose executable and arguments are formatted; other fields as they were.
kelv::protocol::installer::CommandLine format_command_line(
    const kelv::protocol::installer::CommandLine& command, const std::string& depotFolder,
    const tag_map& tags);

// A copy of the package whose drivers' `source` paths are formatted, without tags.
kelv::protocol::installer::DriverPackage format_driver_package(
    const kelv::protocol::installer::DriverPackage& package, const std::string& depotFolder);

// The manifest read from a JSON file, unknown members ignored. A missing file gives an empty
// manifest and an error line; an empty or unreadable one an empty manifest; one the parser
// refuses an error line and an empty manifest (a failed parse leaves nothing filled in).
kelv::protocol::manifest::Manifest load_manifest(const kelv::filesystem::path& file);

// The depot's "manifest.json": empty unless the depot is PRESENT and its `files` list holds
// exactly that name (a manifest in a subfolder does not count). Nothing else is read.
kelv::protocol::manifest::Manifest load_manifest(const kelv::protocol::updates::Depot& depot);
kelv::protocol::manifest::Manifest load_manifest(const kelv::protocol::updates::Depot_Info& depot);

// Walks the PRESENT depots in order for the first manifest with an installer command. Found:
// `process` gets the formatted executable as its path and the command's arguments, unformatted
// (the core installer fills its own placeholders), and the answer is true. Not found: false, and
// `process` is untouched.
bool find_installer(const kelv::protocol::updates::Depository& depository,
                    kelv::platform::Process* process);

// Loads the feature flags ("features.cfg" from the executable's folder upward, then the features
// cache), creating the registry when there is none, and sets up the process's log controller.
//
// `folder` names where the log goes. A path that names a file (its last character is not "/" and
// its extension is exactly ".log" or ".txt") is the log file itself; any other non-empty path is
// a folder that gets a new file named from the start time, "kelvpilvex_installer" and the process
// id. Either way user logging is switched on and the result is `folder` as given. A controller
// that already exists makes it throw std::runtime_error "Singleton instance already created.".
//
// An empty `folder` sets logging up only while the flag "logging_enabled" is on, replacing any
// existing controller, with the suite's default flags and log folder; the result is the folder of
// the log file, or an empty path when no controller was set up.
kelv::filesystem::path initialize_logger(const kelv::filesystem::path& folder);

// Stops and drops the log controller when one exists, waiting about a second at most for threads
// that still hold it.
void release_logger();

}  // namespace kelv::installer
