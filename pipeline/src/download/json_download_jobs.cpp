/*
 * Turns the body of an update, details or offline document into a build id or a filled depository.
 * The text is parsed as JSON, and a failed parse leads to one decryption and a second parse.
 * Validation then looks at the members later steps index without a check, and for details the
 * depots are copied into the protobuf message before their names, URLs and dependency graph are
 * checked as a whole. Errors go to the engine, which jobs hold weakly and lock at the start of the
 * work; results go to the group through a cast to a receiver interface. The free helpers throw,
 * and the processing methods turn those exceptions into error codes.
 */
#include "download/json_download_jobs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capsule/evp_decryptor.h"
#include "dalvo/servers.h"
#include "digest/crypto.h"
#include "downloader/url_authority.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "protobuf/protobuf.h"
#include "utils/string.h"

namespace kelv::pipeline {

using kelv::downloader::ResultCode;
using kelv::protocol::updates::Depository;
using kelv::protocol::updates::Depot;
using kelv::protocol::updates::Signatures;
using nlohmann::json;
using utils::error_handling::Error;

namespace {

constexpr char kBuildId[] = "buildId";
constexpr char kVersion[] = "version";
constexpr char kBranch[] = "branch";
constexpr char kDepots[] = "depots";
constexpr char kName[] = "name";
constexpr char kCipherSuite[] = "cipherSuite";
constexpr char kKey[] = "key";
constexpr char kIv[] = "iv";
constexpr char kMac[] = "mac";
constexpr char kUrl[] = "url";
constexpr char kSize[] = "size";
constexpr char kRequired[] = "required";
constexpr char kDependsOn[] = "dependsOn";
constexpr char kKeys[] = "keys";
constexpr char kAccessGroup[] = "accessGroup";
// The same member name is used on two levels: a depot holds an object "signatures", and that
// object holds an array "signatures" beside its "version".
constexpr char kSignatures[] = "signatures";
constexpr char kSignature[] = "signature";

constexpr char kShortJob[] = "short_json_download_job";
constexpr char kLongJob[] = "long_json_download_job";

// "buildId" as a 32-bit signed integer; fractions are cut off. None when it is no number or lies
// outside the range.
std::optional<std::int32_t> build_id_of(const json& value) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  // Unsigned values are taken first because the library also answers true to is_number_integer for
  // them. Read as a signed 64-bit number, 18446744073709551615 would become -1 and pass the range
  // test.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(highest)) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < lowest || n > highest) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (value.is_number_float()) {
    // Truncation comes before the range test, so 2147483647.9 gives 2147483647 while 2147483648.0
    // is refused, and -0.5 gives 0. The test must precede the cast, since converting an
    // out-of-range double to an integer is undefined.
    const double n = std::trunc(value.get<double>());
    if (!std::isfinite(n) || n < lowest || n > highest) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

std::string build_id_text(const json& document) {
  const auto id = build_id_of(document.at(kBuildId));
  // Callers that validated the document first do not get here; the throw covers a direct call. The
  // result is the normalized number, so 7.9 and 7 both give "7".
  if (!id) throw std::runtime_error("Invalid build id");
  return std::to_string(*id);
}

// AES-128 in the GCM cipher's counter form, without tag or final step: the whole text is
// ciphertext.
std::string decrypt_document(const std::string& text, const std::string& password) {
  evp_decryptor decryptor;
  // The cut lengths count hex digits: 32 digits are the 16 key bytes of AES-128, and 24 digits are
  // the 12 bytes of the usual GCM IV.
  decryptor.initialize_from_hex(
      kelv::util::crypto::sha256(password).substr(0, 32),
      kelv::util::crypto::sha256(kelv::configuration::servers::document_iv_seed()).substr(0, 24),
      "");
  // With no tag to compare, a wrong password is not noticed here. It yields unreadable bytes,
  // which normally show up as a parse error in the caller.
  return decryptor.update(text);
}

// The last two arguments make bad text throw json::parse_error and make comments in the text a
// syntax error.
json parse_strict(const std::string& text) { return json::parse(text, nullptr, true, false); }

// The document with the decryption fallback; `on_plain_failure` runs when the text is no JSON.
template <typename OnFailure>
json parse_with_fallback(const std::shared_ptr<pipeline_download_context>& engine,
                         const std::string& text, OnFailure&& on_plain_failure) {
  // Only the JSON library's exceptions lead to decryption. A text that is valid JSON of the wrong
  // shape, such as a bare 12, is returned as it is and left to validation.
  try {
    return parse_strict(text);
  } catch (const json::exception& e) {
    on_plain_failure(e);
  }
  // This second parse stands outside the try, so its exception, or one from decryption, reaches
  // the caller.
  return parse_strict(decrypt_document(text, engine->channel().password()));
}

// One folder name: not empty, no separator, not "." or "..".
bool is_plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// Whether the URL begins with a scheme ("letter *(letter / digit / "+" / "-" / ".") ":"): such
// a text is read as an absolute URL, whatever follows the colon. Anything else is a path below
// the channel's address.
bool has_scheme(const std::string& url) {
  // The cast matters for bytes above 127: a negative char passed to isalpha or isalnum is
  // undefined.
  if (url.empty() || std::isalpha(static_cast<unsigned char>(url.front())) == 0) return false;
  for (const char c : url) {
    if (c == ':') return true;
    // A character outside the scheme alphabet before any colon settles the matter: "a/b:c" stops
    // at the slash and is a path, while "https:x" reaches its colon and counts as absolute.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// An absolute depot URL must be https with the authority of an allowed host, as libcurl reads it.
bool is_allowed_url(const std::shared_ptr<pipeline_download_context>& engine,
                    const std::string& url) {
  const auto configuration = engine->get_configuration();
  const auto authority = kelv::downloader::httpsAuthority(url);
  // A URL without an https authority must be refused before the comparison below. An allowed_hosts
  // entry that has none either would otherwise compare equal to it. Without a configuration no
  // absolute URL is accepted.
  if (!configuration || !authority) return false;
  const auto& hosts = configuration->allowed_hosts;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
    // Both sides go through the same function, so an entry of allowed_hosts has to be written as
    // an https URL to match anything.
    return kelv::downloader::httpsAuthority(host) == authority;
  });
}

// Throws when a dependency chain of the depots comes back to where it started; `names` maps each
// name to its index. An iterative walk: a forged document may chain any number of depots.
void check_no_cycle(const Depository& depository, const std::map<std::string, int>& names) {
  enum class mark { unseen, open, done };
  // A depot is open while it lies on the current path and done once all its dependencies were
  // followed. Meeting an open one closes a cycle; meeting a done one is harmless, as when two
  // depots share a dependency. Each depot is entered once, so the work grows with depots plus
  // dependencies.
  std::vector<mark> marks(static_cast<std::size_t>(depository.depots_size()), mark::unseen);
  for (int start = 0; start < depository.depots_size(); ++start) {
    if (marks[static_cast<std::size_t>(start)] != mark::unseen) continue;
    // Each frame: a depot and the next of its dependencies to visit.
    std::vector<std::pair<int, int>> path{{start, 0}};
    marks[static_cast<std::size_t>(start)] = mark::open;
    while (!path.empty()) {
      // These are references into the last element of path. They must not be used after the
      // emplace_back below, which may move the elements; the increment of next is therefore done
      // before it.
      auto& [at, next] = path.back();
      const auto& depends_on = depository.depots(at).depends_on();
      if (next == depends_on.size()) {
        marks[static_cast<std::size_t>(at)] = mark::done;
        path.pop_back();
        continue;
      }
      // Throws std::out_of_range for an unknown name, so check_depots confirms every dependency
      // before it starts this walk.
      const int to = names.at(depends_on.Get(next++));
      // With A depending on B and B on A, the walk opens A, then B, and then finds A still open. A
      // depot that names itself is caught at its first step.
      if (marks[static_cast<std::size_t>(to)] == mark::open) {
        throw std::runtime_error(
            utils::string::Format("Depot '%s' depends on itself through its dependencies",
                                  depository.depots(to).name().c_str()));
      }
      if (marks[static_cast<std::size_t>(to)] == mark::unseen) {
        marks[static_cast<std::size_t>(to)] = mark::open;
        path.emplace_back(to, 0);
      }
    }
  }
}

// Checks that stand between a document and the paths and hosts a depot leads to, and its depot
// graph: names unique, every dependency a depot of the document, no cycle. Once per document.
void check_depots(const std::shared_ptr<pipeline_download_context>& engine,
                  const Depository& depository) {
  std::map<std::string, int> names;
  for (int i = 0; i < depository.depots_size(); ++i) {
    const Depot& depot = depository.depots(i);
    if (!is_plain_folder_name(depot.name())) throw std::runtime_error("Invalid depot name");
    // Dependencies refer to depots by name, so a second depot of the same name would make them
    // ambiguous.
    if (!names.emplace(depot.name(), i).second) {
      throw std::runtime_error(
          utils::string::Format("Depot name '%s' appears more than once", depot.name().c_str()));
    }
    const std::string& url = depot.url();
    // The URL seen here is the one parse_depot stored, after the host was put in front of a path
    // with a leading slash. If that host text carries a scheme, it has to be on an allowed host as
    // well.
    if (has_scheme(url) && !is_allowed_url(engine, url)) {
      throw std::runtime_error(utils::string::Format("Depot url of '%s' is not on an allowed host",
                                                     depot.name().c_str()));
    }
  }
  // A second pass, because a depot may depend on one listed after it, whose name is not yet in the
  // map during the first pass.
  for (const auto& depot : depository.depots()) {
    for (const auto& dependency : depot.depends_on()) {
      if (names.count(dependency) == 0) {
        throw std::runtime_error(
            utils::string::Format("Depot '%s' depends on an unknown depot", depot.name().c_str()));
      }
    }
  }
  check_no_cycle(depository, names);
}

// A depot's "size": a whole number of bytes from 0 to 2^64 - 1. A member that is no number gives
// the JSON library's type error; a negative, fractional or too large number is refused with the
// depot's name.
std::uint64_t depot_size(const json& value, const std::string& depot) {
  // The return type is there only so that the call fits into the conditional expression below; the
  // lambda always throws.
  const auto refuse = [&]() -> std::uint64_t {
    throw std::runtime_error(utils::string::Format(
        "Depot '%s' has a size that is not a whole number of bytes from 0 to 2^64-1",
        depot.c_str()));
  };
  // Unsigned before signed, as in build_id_of: sizes from 2^63 up would turn negative when read as
  // signed and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    return n < 0 ? refuse() : static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) {
    // A whole number written as a float is accepted: 1e3 gives 1000, while 1.5 and -1.0 are
    // refused. The upper bound is exclusive because 2^64 itself no longer fits.
    const double n = value.get<double>();
    // 2^64 is exact as a double; every double below it that is whole converts exactly.
    if (!std::isfinite(n) || n < 0 || n != std::trunc(n) || n >= 18446744073709551616.0) {
      return refuse();
    }
    return static_cast<std::uint64_t>(n);
  }
  return value.get<std::uint64_t>();  // the type error
}

// The request of a document: its address and headers, set before the job is handed over.
void address(pipeline_download_job& job, const std::string& url, const request_headers& headers) {
  job.setUrl(url);
  job.setHeaders(headers);
}

}  // namespace

// ---- short_json_download_job ----

short_json_download_job::short_json_download_job(
    const std::shared_ptr<pipeline_download_context>& context, const std::string& url,
    const request_headers& headers)
    : pipeline_download_job(context, document_download_config()) {
  address(*this, url, headers);
}

void short_json_download_job::on_download_complete(ResultCode result) {
  if (result == ResultCode::Success) {
    process_short_json(m_memoryBuffer.str());
  } else {
    // The downloader's result doubles as the error code. No build id reaches the group on this
    // path.
    set_error(static_cast<int>(result), "Failed to download update summary!");
  }
}

std::optional<std::string> short_json_download_job::validate_short_json(
    const std::shared_ptr<pipeline_download_context>&, const json& document) {
  // The object test comes first, so an array or a bare number ends as a missing field instead of a
  // type error.
  if (!document.is_object() || !document.contains(kBuildId)) {
    KELV_LOG_ERROR("Updater JSON does not have field '%s'!\n", kBuildId);
    return utils::string::Format("Failed to validate short json -> missing field: %s", kBuildId);
  }
  // Only the presence of "version" is tested. Its type is first checked for details, where
  // parse_depository demands a string.
  if (!document.contains(kVersion)) {
    KELV_LOG_ERROR("Updater JSON failed to find version '%s'!\n", kVersion);
    return utils::string::Format("Failed to validate short json -> missing version: %s", kVersion);
  }
  // The const operator[] needs an existing key, which the first test ensured. A quoted number such
  // as "7" is refused here.
  if (!build_id_of(document[kBuildId])) {
    KELV_LOG_ERROR("Updater JSON field '%s' is not a 32-bit number!\n", kBuildId);
    return utils::string::Format("Failed to validate short json -> invalid field: %s", kBuildId);
  }
  return std::nullopt;
}

void short_json_download_job::process_short_json(const std::string& body) {
  if (body.empty()) {
    set_error(ErrorCode::UpdateEmpty, "Update summary is empty!");
    return;
  }
  const auto engine = context.lock();
  // With the engine gone there is nothing left to set an error on, so the body is dropped with a
  // warning.
  if (!engine) {
    KELV_LOG_WARN("No pipeline\n");
    return;
  }
  json document;
  try {
    // The callback is empty because a failed first parse is the normal course for an encrypted
    // body. Only the failure of the second parse, or of the decryption, is an error.
    document = parse_with_fallback(engine, body, [](const json::exception&) {});
  } catch (const std::exception& e) {
    set_error(ErrorCode::UpdateUnreadable,
              utils::string::Format("Exception while parsing update summary: %s!", e.what()));
    return;
  }
  if (const auto message = validate_short_json(engine, document)) {
    // The detailed reason goes to report_error, while the engine gets a general message with the
    // code.
    report_error(kShortJob, *message);
    set_error(ErrorCode::UpdateInvalid, "Update summary is not valid!");
    return;
  }
  const std::string build_id = build_id_text(document);
  const auto group = get_download_group();
  if (!group) return;
  // The job knows its group only by the base type, so whether it can take a build id shows at run
  // time. The throw lies outside the try above and leaves this method.
  auto* receiver = dynamic_cast<check_result_receiver*>(group.get());
  if (!receiver) throw std::runtime_error("Invalid group type");
  receiver->on_next_build_id(build_id);
}

// ---- long_json_download_job ----

long_json_download_job::long_json_download_job(
    const std::shared_ptr<pipeline_download_context>& context, const std::string& url,
    const request_headers& headers)
    : pipeline_download_job(context, document_download_config()) {
  address(*this, url, headers);
}

void long_json_download_job::on_download_complete(ResultCode result) {
  if (result == ResultCode::Success) {
    process_long_json(m_memoryBuffer.str());
  } else {
    set_error(static_cast<int>(result), "Failed to download update details!");
  }
}

void long_json_download_job::process_long_json(const std::string& body) {
  const details_result details = get_details(body);
  // get_details has already set the error where an engine was there to take it, so setting one
  // here would report it twice.
  if (details.HasError()) {
    KELV_LOG_ERROR("Processing of long json failed\n");
    return;
  }
  const auto group = get_download_group();
  if (!group) return;
  auto* receiver = dynamic_cast<details_result_receiver*>(group.get());
  if (!receiver) throw std::runtime_error("Invalid group type");
  receiver->on_next_depository(details.Value());
}

json long_json_download_job::parse_json(const std::string& text) {
  // The lock is taken again so that the method also works when called on its own, without
  // get_details holding the engine.
  const auto engine = context.lock();
  if (!engine) throw std::runtime_error("No pipeline");
  // Unlike the update document, the failed first parse is logged here. An encrypted document
  // therefore leaves this line in the log even when the second parse succeeds.
  return parse_with_fallback(engine, text, [](const json::exception& e) {
    KELV_LOG_ERROR("Exception while parsing long_json : %s\n", e.what());
  });
}

bool long_json_download_job::validate_long_json(
    const std::shared_ptr<pipeline_download_context>& engine, const json& document) {
  if (const auto message = short_json_download_job::validate_short_json(engine, document)) {
    // This method is static and has no job whose report_error it could call, so it goes through
    // the engine's handler, if there is one.
    if (auto handler = engine->get_reporting_handler()) {
      handler->report_error("pipeline", "%s: %s", kLongJob, message->c_str());
    }
    KELV_LOG_WARN("Long Validation: failed to validate short requirements.\n");
    return false;
  }
  if (!document.contains(kDepots)) {
    KELV_LOG_WARN("Long Validation: JSON document does not contain depots!\n");
    return false;
  }
  const json& depots = document[kDepots];
  if (!depots.is_array()) {
    KELV_LOG_WARN("Long Validation: depots element is not an array!\n");
    return false;
  }
  // Exactly 64 lower-case hex digits, that is 32 bytes; regex_match covers the whole string, so
  // upper case or extra characters fail. The pattern is static to be compiled once.
  static const std::regex mac_pattern("[0123456789abcdef]{64}");
  // An empty array passes, so a build without depots is valid.
  for (const auto& depot : depots) {
    if (!depot.is_object()) {
      KELV_LOG_WARN("Long Validation: depot element is not an object!\n");
      return false;
    }
    if (!depot.contains(kMac)) {
      KELV_LOG_WARN("Long Validation: depot does not contain 'mac' key.\n");
      return false;
    }
    // A "mac" that is no string throws the JSON library's type error.
    if (!std::regex_match(depot[kMac].get_ref<const std::string&>(), mac_pattern)) {
      KELV_LOG_WARN("Long Validation: found invalid MAC in details.json.\n");
      return false;
    }
  }
  return true;
}

void long_json_download_job::parse_signatures(Signatures* signatures, const json& document) {
  // A version that is no number throws the JSON library's type error.
  const double number = document.at(kVersion).get<double>();
  // Versions 0 and 1 are accepted, also when written as 1.0; 1.5, 2 and negative numbers are
  // refused. The test also keeps the cast below in range.
  if (number < 0 || number >= 2 || number != std::trunc(number)) {
    throw std::runtime_error("Invalid signatures version");
  }
  signatures->set_version(static_cast<std::uint32_t>(number));
  // A missing list leaves the message with a version and no signatures; that is not an error here.
  if (!document.contains(kSignatures)) return;
  for (const auto& element : document[kSignatures].get_ref<const json::array_t&>()) {
    // Entries without a text signature are skipped, so the message can hold fewer signatures than
    // the array has elements. A "signatures" member that is no array throws instead.
    if (!element.is_object()) continue;
    const auto found = element.find(kSignature);
    if (found == element.end() || !found->is_string()) continue;
    signatures->add_signatures()->set_signature(found->get<std::string>());
  }
}

void long_json_download_job::parse_depot(Depot* depot, const json& document,
                                         const std::shared_ptr<pipeline_download_context>& engine) {
  // The name is read first because the errors for the size and the missing signatures quote it.
  depot->set_name(document.at(kName).get<std::string>());
  std::string url = document.at(kUrl).get<std::string>();
  // A path with a leading slash or backslash is joined to the host as it stands, so "/a/b" becomes
  // the host followed by "/a/b". Other URLs are stored unchanged.
  if (!url.empty() && (url.front() == '/' || url.front() == '\\')) {
    url = engine->channel().pipeline_host() + url;
  }
  depot->set_url(url);
  depot->set_size(depot_size(document.at(kSize), depot->name()));
  // For optional members, value() gives the default only when the member is absent; one of the
  // wrong type still throws the library's type error.
  depot->set_cipher_suite(document.value(kCipherSuite, std::string()));
  depot->set_iv(document.value(kIv, std::string()));
  if (document.contains(kKey)) depot->set_key(document[kKey].get<std::string>());
  depot->set_mac(document.at(kMac).get<std::string>());
  depot->set_required(document.value(kRequired, false));
  if (document.contains(kDependsOn)) {
    for (const auto& name : document[kDependsOn].get_ref<const json::array_t&>()) {
      depot->add_depends_on(name.get<std::string>());
    }
  }
  depot->set_state(Depot::ABSENT);
  // One depot without signatures fails the whole document: the exception ends in get_details as
  // DetailsUnpackFailed.
  if (!document.contains(kSignatures)) {
    report_error(kLongJob,
                 utils::string::Format("Missing signature for depot : %s", depot->name().c_str()));
    throw std::runtime_error("Missing signature");
  }
  parse_signatures(depot->mutable_signatures(), document[kSignatures]);
}

void long_json_download_job::parse_depository(
    const std::shared_ptr<pipeline_download_context>& engine, Depository& depository,
    const json& document) {
  // The message may come in filled. If a later step throws, it stays partly filled, and the caller
  // must not use it.
  depository.Clear();
  depository.set_region(engine->get_current_region());
  depository.set_version(document.at(kVersion).get<std::string>());
  depository.set_build_id(build_id_text(document));
  depository.set_branch(document.at(kBranch).get<std::string>());
  for (const auto& element : document.at(kDepots)) {
    Depot* depot = depository.add_depots();
    parse_depot(depot, element, engine);
    KELV_LOG_TRACE(" Depot parsed: %s\n",
                   kelv::util::protobuf::to_string(*depot, true, true).c_str());
  }
  // Runs after the loop because the checks on names and dependencies need the full set of depots.
  check_depots(engine, depository);
}

details_result long_json_download_job::get_details(const std::string& text) {
  if (text.empty()) {
    set_error(ErrorCode::DetailsEmpty, "Update summary is empty!");
    return Error{"Update summary is empty!", code_value(ErrorCode::DetailsEmpty)};
  }
  const auto engine = context.lock();
  if (!engine) {
    KELV_LOG_WARN("No pipeline\n");
    // Here no error is set on an engine, so the returned result, with code 0, is the caller's only
    // sign of failure.
    return Error{"No pipeline", 0};
  }

  json document;
  try {
    document = parse_json(text);
  } catch (const json::exception& e) {
    const std::string message =
        utils::string::Format("Exception while parsing update details: %s!", e.what());
    set_error(ErrorCode::DetailsUnreadable, message);
    return Error{message, code_value(ErrorCode::DetailsUnreadable)};
  } catch (const std::exception& e) {
    const std::string message = utils::string::Format("Update summary is not valid: %s!", e.what());
    set_error(ErrorCode::DetailsInvalid, message);
    return Error{message, code_value(ErrorCode::DetailsInvalid)};
  }

  update_details details;
  // The JSON library's exceptions, from a missing member or a wrong type, give DetailsUnreadable.
  // A validation that returns false gives DetailsInvalid, and the checks that throw
  // std::runtime_error, such as a duplicate depot name, give DetailsUnpackFailed.
  try {
    if (!validate_long_json(engine, document)) {
      set_error(ErrorCode::DetailsInvalid, "Update summary is not valid!");
      return Error{"Update summary is not valid!", code_value(ErrorCode::DetailsInvalid)};
    }
    parse_depository(engine, details.depository, document);
    // "keys" is optional; without it, or without its access group, the document is still accepted.
    if (document.contains(kKeys)) {
      const json& keys = document[kKeys];
      (void)keys.get_ref<const json::object_t&>();  // the type error of a "keys" that is no object
      details.access_group = keys.value(kAccessGroup, std::string());
    }
  } catch (const json::exception& e) {
    const std::string message =
        utils::string::Format("Exception while parsing update details: %s!", e.what());
    set_error(ErrorCode::DetailsUnreadable, message);
    return Error{message, code_value(ErrorCode::DetailsUnreadable)};
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Invalid format for updater JSON: %s\n", e.what());
    const std::string message =
        utils::string::Format("Exception while unpacking update summary: %s!", e.what());
    set_error(ErrorCode::DetailsUnpackFailed, message);
    return Error{message, code_value(ErrorCode::DetailsUnpackFailed)};
  }
  details.has_new_keys = false;
  return details;
}

// ---- offline_json_job ----

offline_json_job::offline_json_job(const std::shared_ptr<pipeline_download_context>& context)
    : long_json_download_job(context, std::string(), request_headers()) {}

// Goes past the download hook and the group: the caller gets the details or the error as the
// return value.
details_result offline_json_job::process_offline_json(const std::string& text) {
  return get_details(text);
}

}  // namespace kelv::pipeline
