/*
 * Keeps one Permissions message in memory and moves it between there and a JSON file. Getters and
 * setters go through member-function pointers that a single macro fills in for each feature.
 * load_from_disk() replaces the whole message, so choices set but not written are lost when it
 * reads the file again. Loading and writing check their text with the same strict parse(). m_lock
 * guards the message and the loaded flag; m_writer_lock guards the cached writer and is taken
 * while m_lock is held, so keep that order.
 */
#include "app_permissions/src/app_permissions.h"

#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include "dalvo/paths.h"
#include "file/file.h"
#include "filesystem/operations.h"
#include "kelv/common_protocol/settings.pb.h"
#include "log/log.h"
#include "platform/platform.h"
#include "sentry/src/sentry.h"

namespace kelv::app_permissions {

namespace {

using kelv::protocol::app_permissions::Permissions;
using sentry = kelv::crash_reporting::sentry;

constexpr char kTransaction[] = "app_permissions";
// Readable by every user's processes: an unreadable file would read as "everything granted".
constexpr unsigned kFileMode = 0644;

std::string file_path() { return kelv::configuration::paths::application_permission_file(); }

// Strict parse (no unknown members); the parser's message on failure.
bool parse(const std::string& text, Permissions& permissions, std::string& error) {
  // Default options leave unknown members as errors. Callers pass a message of their own rather
  // than m_permissions, so a failed parse cannot leave half-read choices in use.
  google::protobuf::util::JsonParseOptions options;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &permissions, options);
  if (status.ok()) return true;
  error = status.ToString();
  return false;
}

void report_read_failure(const std::string& error) {
  KELV_LOG_ERROR("App permissions read failed - read has invalid json message - %s\n",
                 error.c_str());
  sentry::simple_event(kelv::crash_reporting::error, kTransaction,
                       "read has invalid json message - %s", error.c_str());
}

// Whether this process may replace the file: the file itself (when present) and its folder.
bool may_write(const std::string& path) {
  // Called only after a write has failed, to choose between "permissions" and "unknown" in the
  // report.
  if (!kelv::util::platform::is_file_writable(path)) return false;
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return false;
  // Replacing a file needs a new entry in its folder, hence write and search rights there. A bare
  // name such as "a.json" has an empty parent, which stands for the current folder.
  const std::string folder = kelv::filesystem::path(path).parent_path().string();
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

app_permissions_impl& app_permissions_impl::get_instance() {
  static app_permissions_impl instance;
  return instance;
}

app_permissions_readonly_interface& get_app_permissions_readonly() {
  return app_permissions_impl::get_instance();
}

app_permissions_readwrite_interface& get_app_permissions_readwrite() {
  return app_permissions_impl::get_instance();
}

app_permissions_impl::app_permissions_impl() = default;
app_permissions_impl::~app_permissions_impl() = default;

bool app_permissions_impl::get(has_field has, get_field value) const {
  std::shared_lock lock(m_lock);
  // Presence decides first: an unset field is true, while {"sso": {}} is set with its value at the
  // default false and therefore reads as denied.
  return !(m_permissions.*has)() || (m_permissions.*value)().value();
}

void app_permissions_impl::set(field mutable_field, bool value) {
  // The mutable_ accessor creates the field if it is absent, so even setting true turns an open
  // choice into an explicit one that is stored by the next write.
  std::unique_lock lock(m_lock);
  (m_permissions.*mutable_field)()->set_value(value);
}

// The name is pasted into the accessors of the schema, so analytics needs has_analytics, analytics
// and mutable_analytics there, plus both methods declared in the header.
#define KELV_PERMISSION(name)                                 \
  bool app_permissions_impl::name() const {                   \
    return get(&Permissions::has_##name, &Permissions::name); \
  }                                                           \
  void app_permissions_impl::set_##name(bool value) { set(&Permissions::mutable_##name, value); }

KELV_PERMISSION(analytics)
KELV_PERMISSION(trevo)
KELV_PERMISSION(sso)
KELV_PERMISSION(update)
KELV_PERMISSION(backlight)
KELV_PERMISSION(cantilo)
KELV_PERMISSION(dfu)
KELV_PERMISSION(saywell)
KELV_PERMISSION(device_recommendation)
KELV_PERMISSION(pivrel)

#undef KELV_PERMISSION

bool app_permissions_impl::is_permissions_file_exist() const {
  // Takes no lock, because load_from_disk() calls it while holding m_lock, which is not recursive.
  return kelv::filesystem::exists(kelv::filesystem::path(file_path()));
}

bool app_permissions_impl::load_from_disk(bool force) {
  // Held through the file read too, so getters wait and never see the cleared state in between.
  std::unique_lock lock(m_lock);
  if (!force && m_loaded) return true;
  // Reset before anything can fail: after a failed load the next unforced call tries again.
  m_loaded = false;
  m_permissions.Clear();
  if (!is_permissions_file_exist()) {
    KELV_LOG_WARN("The app_permissions file does not exist yet.\n");
    return false;
  }
  // An invalid file is reported twice, once by this check and once by the parse below.
  const std::string text = kelv::util::file::read(file_path(), false,
                                                  [](const std::string& content) {
                                                    Permissions scratch;
                                                    std::string error;
                                                    if (parse(content, scratch, error)) return true;
                                                    report_read_failure(error);
                                                    return false;
                                                  },
                                                  {});
  std::string error;
  Permissions read;
  if (!parse(text, read, error)) {
    report_read_failure(error);
    return false;
  }
  m_permissions = std::move(read);
  m_loaded = true;
  return true;
}

void app_permissions_impl::on_shut_down() {
  std::unique_lock lock(m_lock);
  m_loaded = false;
}

std::shared_ptr<kelv::util::file::synchronized_file_writer> app_permissions_impl::writer_for(
    const std::string& path) {
  // write_to_disk() holds m_lock only shared, so two threads can arrive here together. The
  // returned shared_ptr keeps a writer alive for its caller even if another thread replaces
  // m_writer.
  std::lock_guard<std::mutex> lock(m_writer_lock);
  if (!m_writer || m_writer_path != path) {
    m_writer = std::make_shared<kelv::util::file::synchronized_file_writer>(path, kFileMode);
    m_writer_path = path;
  }
  return m_writer;
}

bool app_permissions_impl::write_to_disk() {
  // Shared is enough for reading the message. Holding it until the write ends keeps setters out,
  // so an older text cannot overwrite a newer one.
  std::shared_lock lock(m_lock);
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  // Without this a denied choice would be printed as an empty object, which still reads as false
  // but hides the value.
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(m_permissions, &text, options);
  if (!status.ok()) {
    KELV_LOG_ERROR("App permissions write failed - invalid json message - %s\n",
                   status.ToString().c_str());
    return false;
  }
  try {
    const std::string path = file_path();
    const unsigned result = writer_for(path)->write(text, false, [](const std::string& content) {
      Permissions scratch;
      std::string error;
      if (parse(content, scratch, error)) return true;
      KELV_LOG_ERROR("App permissions write failed - write has invalid json message - %s\n",
                     error.c_str());
      sentry::simple_event(kelv::crash_reporting::error, kTransaction,
                           "write has invalid json message - %s", error.c_str());
      return false;
    });
    if (result == kelv::util::file::kWritten) return true;
    auto code = kelv::protocol::settings::Error::UNKNOWN;
    auto level = kelv::crash_reporting::error;
    // A full disk is tested first and reported at info level; the remaining failures are errors.
    if (result == kelv::util::file::kDiskFull) {
      KELV_LOG_ERROR("App permissions write failed - low disk space\n");
      code = kelv::protocol::settings::Error::LOW_DISK_SPACE;
      level = kelv::crash_reporting::info;
    } else if (may_write(path)) {
      KELV_LOG_ERROR("App permissions write failed - unknown error\n");
    } else {
      KELV_LOG_ERROR("App permissions write failed - permissions error\n");
      code = kelv::protocol::settings::Error::PERMISSIONS;
    }
    sentry::simple_event(level, kTransaction, "Could not write app permissions: %d",
                         static_cast<int>(code));
  } catch (const std::exception& e) {
    // Exceptions from the path lookup or the writer end here and become a plain false.
    KELV_LOG_ERROR("Critical error while writing the app_permissions file to disk: %s\n", e.what());
    sentry::exception_event(kelv::crash_reporting::error, kTransaction, "std::exception",
                            "app permissions write exception: %s", e.what());
  }
  return false;
}

}  // namespace kelv::app_permissions
