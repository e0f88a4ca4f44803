/*
 * Keeps weak references to observers under unique names and delivers each event to those still
 * alive. The registry's lock covers lookups, changes and the copying of the map, while delivery
 * works on that copy. LambdaObserver turns the events into stored callables, and ObserverWrapper
 * uses one to route them to a derived class's own overrides.
 */
#include "ipc/observer.h"

namespace kelv::ipc {

bool Observable::AddObserver(std::string_view name, std::shared_ptr<Observer> observer) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_observers.find(name);
  if (found != m_observers.end()) {
    // A dead entry still occupies its name, so it is erased first; emplace would otherwise keep
    // the old entry and the new observer would hear nothing.
    if (!found->second.expired()) return false;
    m_observers.erase(found);
  }
  m_observers.emplace(std::string(name), observer);
  return true;
}

bool Observable::RemoveObserver(std::string_view name) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_observers.find(name);
  if (found == m_observers.end()) return false;
  m_observers.erase(found);
  return true;
}

Observable::Observers Observable::GetObservers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_observers;
}

void Observable::ForEachObserver(
    const std::function<void(std::string_view, std::shared_ptr<Observer>)>& fn) const {
  if (!fn) return;
  // Iterates over a snapshot, so an observer removed during delivery can still get this event, and
  // one added during it is not called for it.
  for (const auto& [name, weak] : GetObservers()) {
    if (auto observer = weak.lock()) fn(name, std::move(observer));
  }
}

void Observable::Log(std::string_view id, LogLevel level, const std::string& text) const {
  ForEachObserver([&](std::string_view, std::shared_ptr<Observer> observer) {
    observer->OnLog(id, level, text);
  });
}

LambdaObserver::LambdaObserver(const OnId& onOpen, const OnData& onMessageReceived,
                               const OnId& onMessageSent, const OnId& onClose,
                               const OnLogLine& onLog)
    : m_onOpen(onOpen),
      m_onMessageReceived(onMessageReceived),
      m_onMessageSent(onMessageSent),
      m_onClose(onClose),
      m_onLog(onLog) {}

// The lambdas capture this, so the object has to stay at its address, which the deleted copy
// operations ensure.
ObserverWrapper::ObserverWrapper()
    : m_observer(std::make_shared<LambdaObserver>(
          [this](std::string_view id) { OnOpenWrapper(id); },
          [this](std::string_view id, const std::vector<std::uint8_t>& data) {
            OnMessageReceivedWrapper(id, data);
          },
          [this](std::string_view id) { OnMessageSentWrapper(id); },
          [this](std::string_view id) { OnCloseWrapper(id); },
          [this](std::string_view id, LogLevel level, const std::string& text) {
            OnLogWrapper(id, level, text);
          })) {}

ObserverWrapper::~ObserverWrapper() = default;

bool ObserverWrapper::Observe(std::string_view name, Observable& observable) {
  return observable.AddObserver(name, m_observer);
}

}  // namespace kelv::ipc
