#pragma once
// Running the core installer of the updater's next build from a host process, on its main run
// loop.
//
//   std::thread worker([] { kelv::installer::launch_updater_install(true); });
//   kelv::platform::Dispatcher::getInstance()->start();   // the main thread runs the loop
//
// The next build is read through a fresh pipeline over the updater storage folder
// (kelv::pipeline::default_configuration, no reporting handler, no downloader); its core
// installer is found through the depots' manifests (find_installer), opened and checked as
// checked_executable does (root's own file as root, signed by this program's own signer), and
// started from that descriptor by a job on the main run loop, which waits for it.
//
// Must be called from a thread other than the main one: it waits for its job on the main loop.
// Throws what the pipeline's constructor throws; reports everything else in its answer and log.

namespace kelv::installer {

// launch_updater_install_with_argument(nullptr, autoMode).
bool launch_updater_install(bool autoMode);

// True when the core installer of the next build was found, passed its checks and was run (with
// its manifest arguments, then `argument` when given, then "--auto" in auto mode), whatever its
// exit status; false when none was found or it was refused (nothing runs then).
bool launch_updater_install_with_argument(const char* argument, bool autoMode);

}  // namespace kelv::installer
