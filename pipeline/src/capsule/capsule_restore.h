#pragma once
// The first stages of a depot's road: the capsule is taken out of the depot cache, or restored to
// the whole capsule from the form it was downloaded in. An ".xz" download is decompressed; a delta
// is applied to the installed version's capsule. Both write a new file in the caller's private
// temporary folder and remove their input once the output is whole; a failure removes the output
// instead, logs what failed and throws it (std::exception), the input left as it was.
//
//   const std::string capsule = restore_capsule(form, downloaded, installed, size, progress);
//
// Files are created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) with mode 0600 under random names.
// `progress` (may be empty) gets a running byte count on the calling thread and may throw to stop
// the restore. Nothing here is shared: any thread, one call per file.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace kelv::pipeline {

// A fresh name in the caller's private temporary folder ("%%%%-%%%%-%%%%-%%%%", random hex).
std::string private_temp_file_name();
// Creates `path` as a new empty file, O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600; false when it exists
// or cannot be made.
bool create_private_file(const std::string& path);

// Removes a capsule file the road made or was left; a file that is gone already is no failure, and
// any other failure is logged ("Failed to remove temporary file <path> (<errno>)").
void remove_capsule_file(const std::string& path);

using restore_progress = std::function<void(std::uint64_t count)>;

// The form a capsule is downloaded or kept in.
enum class capsule_form { plain, xz, delta };

// Copies the cache entry `entry` into `path`, created as a new private file; throws
// std::runtime_error "the temporary file cannot be created" when it cannot be. A copy that is not
// written whole fails the capsule's later checks.
void copy_capsule(std::istream& entry, const std::string& path);

// The whole capsule of `file` in its form: `file` itself when plain, else restore_from_xz or
// restore_from_delta, either bounded by `limit` (`installed` serves the delta only; a delta
// without `installed` throws "No cached depot to patch").
std::string restore_capsule(capsule_form form, const std::string& file, std::istream* installed,
                            std::uint64_t limit, const restore_progress& progress);

// What a restore throws when its capsule would pass the depot's size.
inline constexpr char kUnpackedTooLarge[] = "Unpacked depot exceeds its size";

// The capsule restored from the .xz file `source`: "<source without extension>.decompressed".
std::string restored_xz_path(const std::string& source);

// Decompresses the .xz file `source` into restored_xz_path(source) and removes `source`; returns
// the new path. `progress` gets the bytes written so far. An output that would pass `limit`
// throws "Unpacked depot exceeds its size".
std::string restore_from_xz(const std::string& source, std::uint64_t limit,
                            const restore_progress& progress);

// Applies the delta in the file `delta` to `installed` (read from its start) into a new file of
// at most `limit` bytes, and removes `delta`; returns the new path. `progress` gets the delta's
// bytes read so far. An output that would pass `limit` throws "Unpacked depot exceeds its size".
std::string restore_from_delta(std::istream& installed, const std::string& delta,
                               std::uint64_t limit, const restore_progress& progress);

}  // namespace kelv::pipeline
