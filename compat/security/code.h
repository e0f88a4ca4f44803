#pragma once
// Code objects as the Mac's code-signing services hand them out: a static code object for a file
// or bundle on disk, the running program's own code object, an "identifier" requirement, and the
// validity check that ties them together (signatures as in static_code.h).
//
// The running program's code object is the bundle above /proc/self/exe ("X.app/Contents/MacOS/x"
// gives "X.app"; a bare program is its own file). Its code directory, cdhash and signer are taken
// once, at the first of take_self_code() or SecCodeCopySelf(); a program calls take_self_code()
// at start-up, before it does anything else, so a bundle changed on disk later no longer matches
// what it started as.
//
// SecStaticCodeCheckValidity succeeds when the signature verifies and chains to the trust
// folder, the requirement (when given) holds, and the signer's certificate is the one the running
// program was signed with: a program only ever vouches for code of its own signing identity.
// The requirement form understood is "identifier X": the bundle's Info.plist, as covered by its
// code directory, says CFBundleIdentifier X.
//
// Handles are CoreFoundation objects: whoever gets one from a Create or Copy function gives it
// back with cf::CFRelease. Statuses are the Mac's. Nothing throws but allocation. Any thread; one
// object is used by one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "compat/corefoundation/values.h"
#include "compat/security/authorization.h"

namespace kelv::compat::security {

using SecCSFlags = std::uint32_t;
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSCheckAllArchitectures = 1;
inline constexpr SecCSFlags kSecCSSigningInformation = 2;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSSignatureNotVerifiable = -67060;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSObjectRequired = -67069;

inline constexpr unsigned long kSecCodeType = 258;
inline constexpr unsigned long kSecRequirementType = 259;

// The kinds are known by their type identifiers; a handle of another kind is refused.
using SecCodeRef = cf::CFTypeRef;
using SecStaticCodeRef = cf::CFTypeRef;
using SecRequirementRef = cf::CFTypeRef;

// What SecCodeCopySigningInformation answers.
struct SigningInformation {
  // kSecCodeInfoUnique: the cdhash, the 32 bytes of the SHA-256 of the code directory (of the
  // file's bytes for a bare file); empty when the content could not be read.
  std::vector<std::uint8_t> unique;
  // The signer's certificate (DER), when the signature verifies; empty otherwise.
  std::vector<std::uint8_t> signer;
};

OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                     SecStaticCodeRef* code);
// The running program's code object, as taken at start-up (see above).
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* code);
// Only kSecCSSigningInformation adds the signer; the cdhash comes with any flags.
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       SigningInformation* information);
// Only "identifier <text>" is understood; anything else is errSecCSReqInvalid.
OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                        SecRequirementRef* requirement);
// See above. `requirement` may be null.
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef code, SecCSFlags flags,
                                    SecRequirementRef requirement);

// Takes the running program's code object now unless that was done already.
void take_self_code();

}  // namespace kelv::compat::security
