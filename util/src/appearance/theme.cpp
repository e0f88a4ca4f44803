/*
 * Reads the appearance from the user defaults and passes it on when the system announces a change.
 * The observer registers on construction, before it has a callback; each notification then reads
 * the setting afresh, because the notification's own content is ignored.
 */
#include "appearance/theme.h"

#include "compat/foundation/distributed_notifications.h"
#include "compat/foundation/user_defaults.h"
#include "log/log.h"

namespace kelv::util::theme {

namespace foundation = kelv::compat::foundation;

std::string get_system_theme() {
  const auto style = foundation::UserDefaults::standard().string_for_key("AppleInterfaceStyle");
  return style && *style == "Dark" ? "DARK_MODE" : "LIGHT_MODE";
}

class theme_observer::impl {
 public:
  impl() {
    // The lambda keeps a raw `this`, so the impl must stay at one address while observed;
    // theme_observer holds it by pointer and cannot be copied.
    m_observer = foundation::DistributedNotificationCenter::default_center().add_observer(
        "AppleInterfaceThemeChangedNotification", "",
        [this](const foundation::DistributedNotification&) { on_theme_changed(); });
    if (!m_observer) KELV_LOG_ERROR("Cannot observe changes of the system appearance.\n");
  }
  // The observation ends before the callback goes.
  virtual ~impl() { m_observer.reset(); }

  void on_theme_changed() {
    if (m_callback) m_callback(get_system_theme());
  }

  std::function<void(const std::string&)> m_callback;
  std::unique_ptr<foundation::NotificationObserver> m_observer;
};

theme_observer::theme_observer() : m_impl(std::make_unique<impl>()) {}

theme_observer::~theme_observer() = default;

void theme_observer::listen_for_event(const std::function<void(const std::string&)>& callback) {
  m_impl->m_callback = callback;
}

}  // namespace kelv::util::theme
