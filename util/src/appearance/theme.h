#pragma once
// Whether the system shows its light or its dark appearance, and reports of each change.
//
// Appearances are the texts "DARK_MODE" and "LIGHT_MODE". The answer is read afresh from the
// user defaults on every call. A theme_observer reports every
// "AppleInterfaceThemeChangedNotification" on the main run loop, from its construction until its
// destruction; a report already received when the observer is destroyed is dropped. Make, use and
// destroy an observer on the main thread.

#include <functional>
#include <memory>
#include <string>

namespace kelv::util::theme {

// "DARK_MODE" when the user default "AppleInterfaceStyle" is exactly "Dark", else "LIGHT_MODE".
std::string get_system_theme();

class theme_observer {
 public:
  class impl;

  theme_observer();
  virtual ~theme_observer();
  theme_observer(const theme_observer&) = delete;
  theme_observer& operator=(const theme_observer&) = delete;

  // Replaces the callback; it gets the appearance at each notification, also when unchanged.
  // Until it is set, notifications call nothing.
  void listen_for_event(const std::function<void(const std::string&)>& callback);

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelv::util::theme
