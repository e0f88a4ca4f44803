#pragma once
// Something the heart-beat listener can watch: it answers heart_beat(type) with true while it is
// healthy. Sources are owned through their own classes; watchers hold them only weakly, so the
// base has no virtual destructor. heart_beat may be called from any thread and may throw.

namespace kelv::diagnostic {

// The kind of check asked for; the listener always asks `regular`.
enum heart_beat_check_type : int { regular = 0 };

class heart_beat_source {
 public:
  virtual bool heart_beat(heart_beat_check_type type) = 0;

  // The source is also checked when the host reports a power event.
  bool check_on_power_event = false;

 protected:
  heart_beat_source() = default;
  heart_beat_source(const heart_beat_source&) = default;
  heart_beat_source& operator=(const heart_beat_source&) = default;
  ~heart_beat_source() = default;
};

}  // namespace kelv::diagnostic
