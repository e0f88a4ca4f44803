#pragma once
// The life-cycle hooks that every endpoint and every subpoint of the message router offers.
//
// The owning endpoint calls them: on_register/on_unregister when it registers and unregisters its
// routes, on_will_start on entry to "starting", on_start/on_stop as the handlers of its start and
// stop requests (on its queue's processing thread), on_did_start, on_will_stop and on_did_stop on
// the other state changes, and on_heart_beat when the heart-beat listener asks. Every hook but
// on_start and on_stop does nothing by default; on_heart_beat answers healthy.
//
// Objects are never destroyed through this interface: its destructor is protected.

#include <memory>

#include "diagnostic/heart_beat_source.h"
#include "router/request.h"

namespace kelv::router {

class endpoint_interface {
 public:
  virtual void on_register() {}
  virtual void on_will_start() {}
  virtual request::status on_start(std::shared_ptr<request> started) = 0;
  virtual void on_did_start() {}
  virtual bool on_heart_beat(kelv::diagnostic::heart_beat_check_type /*type*/) { return true; }
  virtual void on_will_stop() {}
  virtual request::status on_stop(std::shared_ptr<request> stopped) = 0;
  virtual void on_did_stop() {}
  virtual void on_unregister() {}

 protected:
  endpoint_interface() = default;
  endpoint_interface(const endpoint_interface&) = default;
  endpoint_interface& operator=(const endpoint_interface&) = default;
  ~endpoint_interface() = default;
};

}  // namespace kelv::router
