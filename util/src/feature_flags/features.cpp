/*
 * Keeps definitions and use counts in two maps under one mutex, so asking for an undefined name
 * counts it without defining it.
 */
#include "feature_flags/features.h"

namespace kelv::util::feature_flags {

bool features::is_enabled(const std::string& name, bool default_value) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A first use inserts 0 and raises it to 1.
  ++m_uses[name];
  const auto found = m_definitions.find(name);
  return found == m_definitions.end() ? default_value : found->second;
}

bool features::is_defined(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_definitions.find(name) != m_definitions.end();
}

std::map<std::string, bool> features::feature_flags() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The copy is made while the lock is held, so the caller can read it without locking.
  return m_definitions;
}

std::map<std::string, std::int32_t> features::feature_flags_uses() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_uses;
}

void features::add_feature_definition(const std::string& name, bool value) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_definitions[name] = value;
}

bool is_enabled(const std::string& name, bool default_value) {
  // Fetched once for both the test and the call; it owns nothing, so the instance must outlive the
  // query.
  features* registry = features::s_instance.get();
  return registry ? registry->is_enabled(name, default_value) : default_value;
}

}  // namespace kelv::util::feature_flags
