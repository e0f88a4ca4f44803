#pragma once
// Receivers of IPC events, and the named registry that publishes to them.
//
// An Observable never owns its observers: whoever registers one keeps it alive; an entry whose
// observer has gone is skipped, and its name may be taken again. Events are delivered without the
// registry's lock held, on the thread that publishes them, in ascending byte order of the names,
// so an observer may register, remove or publish from inside an event. A class deriving from
// ObserverWrapper stops what it observes before it goes: a delivery in progress holds the
// wrapper's internal observer, not the deriving object.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "local_connection/log.h"

namespace kelv::ipc {

using LogLevel = kelv::local_connection::Log::Level;

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnOpen(std::string_view id) = 0;
  virtual void OnMessageReceived(std::string_view id, const std::vector<std::uint8_t>& data) = 0;
  virtual void OnMessageSent(std::string_view id) = 0;
  virtual void OnClose(std::string_view id) = 0;
  virtual void OnLog(std::string_view id, LogLevel level, const std::string& text) = 0;
};

class Observable {
 public:
  using Observers = std::map<std::string, std::weak_ptr<Observer>, std::less<>>;

  virtual ~Observable() = default;

  // False for an empty name or one held by a live observer.
  bool AddObserver(std::string_view name, std::shared_ptr<Observer> observer);
  // False for an empty or unknown name.
  bool RemoveObserver(std::string_view name);
  Observers GetObservers() const;
  // Calls `fn` for every live observer, in name order, without the lock held.
  void ForEachObserver(
      const std::function<void(std::string_view, std::shared_ptr<Observer>)>& fn) const;
  void Log(std::string_view id, LogLevel level, const std::string& text) const;

 private:
  mutable std::mutex m_mutex;
  Observers m_observers;
};

class LambdaObserver : public Observer {
 public:
  using OnId = std::function<void(std::string_view)>;
  using OnData = std::function<void(std::string_view, const std::vector<std::uint8_t>&)>;
  using OnLogLine = std::function<void(std::string_view, LogLevel, const std::string&)>;

  LambdaObserver(const OnId& onOpen, const OnData& onMessageReceived, const OnId& onMessageSent,
                 const OnId& onClose, const OnLogLine& onLog);

  void OnOpen(std::string_view id) override { m_onOpen(id); }
  void OnMessageReceived(std::string_view id, const std::vector<std::uint8_t>& data) override {
    m_onMessageReceived(id, data);
  }
  void OnMessageSent(std::string_view id) override { m_onMessageSent(id); }
  void OnClose(std::string_view id) override { m_onClose(id); }
  void OnLog(std::string_view id, LogLevel level, const std::string& text) override {
    m_onLog(id, level, text);
  }

 private:
  OnId m_onOpen;
  OnData m_onMessageReceived;
  OnId m_onMessageSent;
  OnId m_onClose;
  OnLogLine m_onLog;
};

// Receives the events as its own virtual operations without being held by a shared pointer.
class ObserverWrapper : public Observer {
 public:
  ObserverWrapper();
  ~ObserverWrapper() override;
  ObserverWrapper(const ObserverWrapper&) = delete;
  ObserverWrapper& operator=(const ObserverWrapper&) = delete;

  // Registers the internal observer with `observable` under `name`.
  bool Observe(std::string_view name, Observable& observable);

 private:
  void OnOpenWrapper(std::string_view id) { OnOpen(id); }
  void OnMessageReceivedWrapper(std::string_view id, const std::vector<std::uint8_t>& data) {
    OnMessageReceived(id, data);
  }
  void OnMessageSentWrapper(std::string_view id) { OnMessageSent(id); }
  void OnCloseWrapper(std::string_view id) { OnClose(id); }
  void OnLogWrapper(std::string_view id, LogLevel level, const std::string& text) {
    OnLog(id, level, text);
  }

  std::shared_ptr<LambdaObserver> m_observer;
};

}  // namespace kelv::ipc
