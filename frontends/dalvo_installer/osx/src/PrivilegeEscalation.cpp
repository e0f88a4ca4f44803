/*
 * Starts the installer again as root from a copy that ordinary users cannot alter. authorize()
 * must succeed first, because the helpers that run anything as root need the authorization
 * reference held in m_auth. elevateCurrentProcess() then makes a root-owned folder, copies the
 * bundle and its side files there, compares the copy with the running code, and submits its
 * executable as a launchd job. The privileged tools report only that they were launched, so the
 * steps that matter are confirmed by looking at the file system afterwards.
 */
#include "PrivilegeEscalation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "compat/core/host.h"
#include "compat/core/process_path.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/system_log.h"
#include "compat/servicemanagement/service_management.h"
#include "digest/uuid.h"

namespace PrivilegeHelper {
namespace {

namespace fs = std::filesystem;
namespace sec = kelv::compat::security;
namespace sm = kelv::compat::servicemanagement;
using kelv::compat::foundation::system_log;

constexpr char kJobLabel[] = "com.kelv.pilvex.installer.job";
constexpr char kAdminRight[] = "system.privilege.admin";
constexpr char kModifyDaemonsRight[] = "com.apple.ServiceManagement.daemons.modify";
constexpr int kStagingAttempts = 5;
constexpr std::size_t kPipeChunk = 512;

// Releases a CoreFoundation handle at the end of a scope.
struct Released {
  void operator()(kelv::compat::cf::CFTypeRef object) const {
    if (object) kelv::compat::cf::CFRelease(object);
  }
};
using Handle = std::unique_ptr<const kelv::compat::cf::Object, Released>;

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A fresh name in the system's temporary folder with the links in its path resolved; "" when
// none was found. Only root may rename root's entries in that folder (it is sticky).
std::string stagingFolder() {
  // A failed path lookup or a name already in use costs one attempt, and the next one draws a new
  // identifier.
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    const std::string base = kelv::compat::host_path("/tmp");
    char* resolved = ::realpath(base.c_str(), nullptr);
    if (!resolved) continue;
    const std::string candidate =
        std::string(resolved) + "/" + upper(kelv::util::uuid::generate_random_uuid_string());
    // realpath allocated this buffer with malloc, and the candidate already holds its own copy of
    // the text.
    std::free(resolved);
    struct stat info {};
    // lstat counts a dangling link as a taken name. Only ENOENT proves the name free; other
    // errors, such as a denied lookup, do not.
    if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) return candidate;
  }
  return {};
}

// Follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

PrivilegeEscalation::PrivilegeEscalation() = default;

PrivilegeEscalation::~PrivilegeEscalation() { cleanAuth(); }

bool PrivilegeEscalation::authorize() {
  // Frees the reference of an earlier call, which the creation below would otherwise overwrite and
  // leak.
  cleanAuth();
  // Created without any rights; those are requested separately below.
  const sec::OSStatus created =
      sec::AuthorizationCreate(nullptr, nullptr, sec::kAuthorizationFlagDefaults, &m_auth);
  if (created != sec::errAuthorizationSuccess) {
    m_auth = nullptr;
    system_log("Failed to create AuthorizationRef, return code " + std::to_string(created));
    return false;
  }
  // The count of 2 in the rights set must match this array, which is passed by pointer and has to
  // outlive the request. The first right covers the tools run as root, the second the launchd job.
  sec::AuthorizationItem items[] = {{kAdminRight, 0, nullptr, 0},
                                    {kModifyDaemonsRight, 0, nullptr, 0}};
  const sec::AuthorizationRights rights{2, items};
  const sec::AuthorizationFlags flags = sec::kAuthorizationFlagInteractionAllowed |
                                        sec::kAuthorizationFlagExtendRights |
                                        sec::kAuthorizationFlagPreAuthorize;
  const sec::OSStatus copied =
      sec::AuthorizationCopyRights(m_auth, &rights, nullptr, flags, nullptr);
  if (copied != sec::errAuthorizationSuccess) {
    system_log("Failed to copy rights, return code " + std::to_string(copied));
    // A refused or cancelled request leaves no reference behind, so later calls stop at their
    // m_auth check.
    cleanAuth();
    return false;
  }
  return true;
}

// Resetting the pointer makes repeated calls harmless, which authorize() and the destructor rely
// on.
void PrivilegeEscalation::cleanAuth() {
  if (!m_auth) return;
  sec::AuthorizationFree(m_auth, sec::kAuthorizationFlagDefaults);
  m_auth = nullptr;
}

// Returns true once the job has been submitted, not when the new process has finished. Staged
// files are left in place on both success and failure.
bool PrivilegeEscalation::elevateCurrentProcess(const std::vector<std::string>& sideFiles,
                                                const std::string& language) {
  if (!m_auth) {
    system_log("Not authorized!");
    return false;
  }
  const std::string folder = stagingFolder();
  if (folder.empty()) {
    system_log("Something went wrong with finding unique temp folder!");
    return false;
  }
  // Without -p, mkdir refuses a path that already exists. That refusal is not visible in the
  // result here, so the folder check that follows decides whether to go on.
  if (!callElevated("/bin/mkdir", {"-m", "755", folder})) {
    system_log("Failed to launch mkdir!");
    return false;
  }
  if (!folderValid(folder.c_str())) {
    system_log("Folder validation for " + folder + " is failed!");
    return false;
  }

  const std::string bundle = kelv::compat::foundation::main_bundle_path();
  const std::string copy = folder + "/" + fs::path(bundle).filename().string();
  // The bundle is required, so a failed launch of the copy ends the attempt.
  if (!copyElevated(bundle.c_str(), copy.c_str())) return false;
  const std::string beside = fs::path(bundle).parent_path().string();
  for (const auto& name : sideFiles) {
    const std::string source = beside + "/" + name;
    // Side files are optional: a missing one is skipped, and a failed copy is logged but does not
    // stop the elevation.
    if (!exists(source)) continue;
    const std::string destination = folder + "/" + name;
    copyElevated(source.c_str(), destination.c_str());
  }

  // cp's own exit status is unknown here, so this confirms that the bundle folder really arrived,
  // with root as owner and no write access for others.
  if (!folderValid(copy.c_str())) {
    system_log("Folder validation for " + copy + " is failed!");
    return false;
  }
  // The check runs on the staged copy, not the source, because the copy is what root will execute.
  if (!binaryValid(copy)) {
    system_log("Binary validation failed!");
    return false;
  }
  // Takes the running executable's file name but looks for it inside the staged bundle.
  const std::string program = copy + "/Contents/MacOS/" +
                              fs::path(kelv::compat::current_executable_path()).filename().string();
  // A launchd job does not inherit this process's environment, so the chosen language has to be
  // handed over explicitly.
  if (!callElevated2(program, {}, std::map<std::string, std::string>{{"APP_LANGUAGE", language}})) {
    system_log("Failed to launch exe!");
    return false;
  }
  return true;
}

// True means that the tool was started and, if a pipe was returned, that its output has ended. The
// tool's exit status is not reported, so callers must check the effect themselves.
bool PrivilegeEscalation::callElevated(const std::string& toolPath,
                                       const std::vector<std::string>& arguments) {
  if (!m_auth) {
    system_log("Not authorized!");
    return false;
  }
  const sec::ExecuteWithPrivileges execute = sec::find_execute_with_privileges();
  if (!execute) return false;
  // The call takes writable, null-terminated argument pointers. They point into this local copy,
  // which must not change once the list is built.
  std::vector<std::string> texts = arguments;
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  const std::string tool = kelv::compat::tool_path(toolPath);
  std::FILE* pipe = nullptr;
  if (execute(m_auth, tool.c_str(), sec::kAuthorizationFlagDefaults, list.data(), nullptr, &pipe) !=
      sec::errAuthorizationSuccess) {
    return false;
  }
  if (!pipe) return true;
  // The tool's output is of no interest; its end tells that the tool is done.
  char buffer[kPipeChunk];
  for (;;) {
    const ssize_t got = ::read(::fileno(pipe), buffer, sizeof buffer);
    // A signal may interrupt the read before the tool is done, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the output. A read error also ends the wait and still counts as launched.
    if (got <= 0) break;
  }
  std::fclose(pipe);
  return true;
}

bool PrivilegeEscalation::callElevated2(
    const std::string& programPath, const std::vector<std::string>& arguments,
    const std::optional<std::map<std::string, std::string>>& environment) {
  if (!m_auth) {
    system_log("Not authorized!");
    return false;
  }
  // The label is the same on every run and launchd accepts it only once, hence the removal before
  // the submission.
  const sm::JobDictionary job{kJobLabel, programPath, arguments, true, environment};
  // Clears a job an earlier run left; that there is none is fine.
  sm::SMJobRemove(sm::kSMDomainSystemLaunchd, kJobLabel, m_auth, true, nullptr);
  if (!sm::SMJobSubmit(sm::kSMDomainSystemLaunchd, job, m_auth, nullptr)) {
    system_log("Failed start!");
    return false;
  }
  return true;
}

bool PrivilegeEscalation::copyElevated(const char* source, const char* destination) {
  if (!source || !destination) return false;
  // -L copies what links point at, so the staged tree holds real files instead of links leading
  // back out of it.
  if (!callElevated("/bin/cp", {"-R", "-L", "-f", source, destination})) {
    system_log(std::string("Failed to copy from ") + source + " to " + destination + "!");
    return false;
  }
  return true;
}

bool PrivilegeEscalation::folderValid(const char* path) {
  // The folder itself, never what a link there points at: root copies into it.
  struct stat info {};
  // The mask picks the write bits of group and others: 0755 & 022 is 0 and passes, while 0775 &
  // 022 leaves 020 and fails. A null path is refused before lstat sees it.
  return path && ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & 022) == 0;
}

// Two conditions must hold: the copy has the same code directory hash as the running process, and
// its signature is valid for the expected identifier. The hash names the code directory, while the
// validity check compares the files on disk with what was signed.
bool PrivilegeEscalation::binaryValid(const std::string& bundlePath) {
  sec::SecStaticCodeRef staticCode = nullptr;
  const sec::OSStatus created =
      sec::SecStaticCodeCreateWithPath(bundlePath, sec::kSecCSDefaultFlags, &staticCode);
  if (created != sec::errSecSuccess) {
    system_log("Error while receiving static code: " + std::to_string(created));
    return false;
  }
  // Owns the reference from here on, so every return below releases it.
  const Handle copy(staticCode);
  // Stays empty when the running code cannot be read, which the comparison below treats as a
  // mismatch.
  Data running;
  sec::SecCodeRef self = nullptr;
  if (const sec::OSStatus status = sec::SecCodeCopySelf(sec::kSecCSDefaultFlags, &self);
      status != sec::errSecSuccess) {
    system_log("unable to retrieve code object, security error " + std::to_string(status));
  } else {
    const Handle held(self);
    running = getCDHash(self);
  }
  const Data copied = getCDHash(staticCode);
  // The tests for empty are needed because two failed lookups would otherwise compare equal.
  if (running.empty() || copied.empty() || running != copied) {
    system_log("CD Hashes are different!");
    return false;
  }
  // The expected identifier comes from the running bundle, not from the copy being judged.
  const std::string identifier =
      kelv::compat::foundation::bundle_identifier(kelv::compat::foundation::main_bundle_path());
  sec::SecRequirementRef requirement = nullptr;
  if (sec::SecRequirementCreateWithString("identifier " + identifier, sec::kSecCSDefaultFlags,
                                          &requirement) != sec::errSecSuccess) {
    system_log("Cannot create security requirement!");
    return false;
  }
  const Handle held(requirement);
  // Covers every architecture in a universal binary, not only the one this machine would run.
  const sec::OSStatus valid =
      sec::SecStaticCodeCheckValidity(staticCode, sec::kSecCSCheckAllArchitectures, requirement);
  if (valid != sec::errSecSuccess) {
    system_log("Error while validating signature: " + std::to_string(valid));
    return false;
  }
  return true;
}

// Returns the unique code identifier from the signing information. An empty result stands for
// failure, so callers must test for it before comparing.
PrivilegeEscalation::Data PrivilegeEscalation::getCDHash(sec::SecCodeRef code) {
  sec::SigningInformation information;
  const sec::OSStatus status =
      sec::SecCodeCopySigningInformation(code, sec::kSecCSSigningInformation, &information);
  if (status != sec::errSecSuccess) {
    system_log("unable to retrieve signing information, security error " + std::to_string(status));
    return {};
  }
  return information.unique;
}

PrivilegeEscalation::Data PrivilegeEscalation::getCurrentProcessCDHash() {
  sec::SecCodeRef self = nullptr;
  const sec::OSStatus status = sec::SecCodeCopySelf(sec::kSecCSDefaultFlags, &self);
  if (status != sec::errSecSuccess) {
    system_log("unable to retrieve code object, security error " + std::to_string(status));
    return {};
  }
  // Released only after the return value has been built, so the code object is still alive during
  // the lookup.
  const Handle held(self);
  return getCDHash(self);
}

}  // namespace PrivilegeHelper
