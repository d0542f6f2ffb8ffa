#pragma once
// One value per type, registered at start-up and looked up afterwards. A second registration of a
// type, or a look-up of a type never registered, is a broken invariant and ends the process.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "core/log.hpp"

namespace quorvane::shell {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) invariant_failed("state registered twice", typeid(T).name());
  }

  template <class T>
  T& state() {
    T* value = try_state<T>();
    if (value == nullptr) invariant_failed("state not registered", typeid(T).name());
    return *value;
  }

  template <class T>
  T* try_state() {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  [[noreturn]] static void invariant_failed(const char* what, const char* type) {
    log_line(std::string(what) + ": " + type);
    std::abort();
  }

  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorvane::shell
