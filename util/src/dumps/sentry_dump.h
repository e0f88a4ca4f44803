#pragma once
// Diagnostic dumps of the calling process: a one-second thread sample taken by the system's
// sampling tool ("/usr/bin/sample", resolved through kelv::compat::tool_path), the tool's console
// output, and for the "high_cpu" reason the process-logs archive, packed into one ZIP archive in
// the dump folder (kelv::configuration::paths::dump_folder(), in the private temporary folder).
//
// The functions run on the caller's thread, take no lock and block it for the whole sampling (at
// least one second) and the archiving. Two dumps with the same origin and reason must not run at
// the same time in one process: they share file names. Failures are logged; only exceptions other
// than kelv::filesystem::filesystem_error reach the caller.

#include <string>

#include "host/machine.h"  // high_cpu_str

namespace kelv::util::platform {

// Samples the calling process and leaves "kelvpilvex_<pid>_<reason>_log.zip" in the dump folder,
// the sample and meta files (and an existing process-logs archive, whatever the reason) removed.
// `origin` ("backend", "updater" or "voice", exactly) only chooses the file names. With
// `remove_old` the folder's files an hour old or older are removed first.
// False for an empty or unknown origin, when the dump names cannot be formed, or when the
// sampling step refuses its paths; true otherwise, also when the tool failed or nothing was
// archived.
bool create_sentry_dump(const std::string& origin, const std::string& reason, bool remove_old);

// Removes the dump folder's entries that are not folders (a link to a folder counts as one), all
// of them or, with `only_old`, those last written 60 minutes ago or earlier. Nothing below
// subfolders is touched. The first failure ends the clean-up with an info line; nothing is thrown.
void delete_sentry_dump(bool only_old);

// Runs the sampling tool on the calling process for one second without a shell: the report goes
// to `sample_path`, the tool's standard output and error to `meta_path` (created or truncated;
// neither path may be a symbolic link). Waits for the tool. False only when a path is empty.
bool write_current_process_dump_into_file(const std::string& sample_path,
                                          const std::string& meta_path);

}  // namespace kelv::util::platform
