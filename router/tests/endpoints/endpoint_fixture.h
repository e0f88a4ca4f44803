#pragma once
// Endpoints and subpoints for the endpoint tests: they record their hooks in a shared journal
// and can hold their start or stop requests open until told.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../routing/routing_fixture.h"
#include "router/endpoint_base.h"
#include "router/subpoint_base.h"

namespace endpoint_test {

using namespace routing_test;  // NOLINT
using kelv::diagnostic::heart_beat_check_type;

class journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(entry);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    auto taken = std::move(m_entries);
    m_entries.clear();
    return taken;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_entries;
};

class probe : public router::endpoint_base {
 public:
  probe(const std::string& name, journal* notes = nullptr,
        std::shared_ptr<router::message_queue> queue = nullptr)
      : endpoint_base(name, std::move(queue)), m_notes(notes) {}
  // Sets m_destroyed once the whole object is gone, its base part too: that part still looks at
  // the router, so a test may end (and take the router away) only after it.
  void operator delete(probe* gone, std::destroying_delete_t) {
    std::atomic<bool>* destroyed = gone->m_destroyed;
    gone->~probe();
    ::operator delete(gone);
    if (destroyed) *destroyed = true;
  }

  void on_will_start() override { note("will_start"); }
  void on_did_start() override { note("did_start"); }
  void on_will_stop() override { note("will_stop"); }
  void on_did_stop() override { note("did_stop"); }
  request::status on_start(std::shared_ptr<request> asked) override {
    ++starts;
    if (hold_start) {
      std::lock_guard lock(m_mutex);
      held = asked;
      return asked->complete_later();
    }
    if (fail_start) return asked->complete_with_error(codes::Result_Code_FAULTED, "no");
    return endpoint_base::on_start(asked);
  }
  request::status on_stop(std::shared_ptr<request> asked) override {
    ++stops;
    if (hold_stop) {
      std::lock_guard lock(m_mutex);
      held = asked;
      return asked->complete_later();
    }
    return endpoint_base::on_stop(asked);
  }
  void release() {
    std::shared_ptr<request> open;
    {
      std::lock_guard lock(m_mutex);
      open.swap(held);
    }
    if (open) open->complete_with_success();
  }
  bool has_held() {
    std::lock_guard lock(m_mutex);
    return held != nullptr;
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> hold_start{false};
  std::atomic<bool> hold_stop{false};
  std::atomic<bool> fail_start{false};
  // Set when the object is deleted, which may be on a router thread (the last request holding it).
  std::atomic<bool>* m_destroyed = nullptr;

 private:
  void note(const char* hook) {
    if (m_notes) m_notes->add(endpoint_name() + "." + hook);
  }
  journal* m_notes;
  std::mutex m_mutex;
  std::shared_ptr<request> held;
};

class part final : public router::subpoint_base {
 public:
  part(const std::string& name, journal* notes, bool healthy = true)
      : m_name(name), m_notes(notes), m_healthy(healthy) {}
  void on_will_start() override { m_notes->add(m_name + ".will_start"); }
  void on_did_start() override { m_notes->add(m_name + ".did_start"); }
  bool on_heart_beat(heart_beat_check_type) override {
    m_notes->add(m_name + ".heart_beat");
    return m_healthy;
  }

 private:
  std::string m_name;
  journal* m_notes;
  bool m_healthy;
};

// Waits (10 s at most) until the endpoint reports `state`.
inline bool reaches(router::endpoint_base& endpoint, const std::string& state) {
  return kelv::testing::wait_for([&] { return endpoint.get_state_name() == state; });
}

// A done endpoint finishes its work (subscriber threads included, which complete requests while
// the router must still exist) and leaves the router without dangling dispatch functions.
struct retire {
  void operator()(router::endpoint_base* endpoint) const {
    endpoint->wait_until_idle();
    endpoint->unregister_routes();
    endpoint->remove_subpoints();
    delete endpoint;
  }
};
template <typename T, typename... Args>
std::shared_ptr<T> make(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), retire());
}

}  // namespace endpoint_test
