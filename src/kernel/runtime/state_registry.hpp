// The registry of managed state: one shared value per type, registered at start-up and at the setup
// step, looked up by type when a command names it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace tovel {

class StateRegistry {
 public:
  // Registers `value` for T. A second registration of the same type is a programming error: the first
  // value stays, the second is dropped and an error is logged; returns whether `value` was kept.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const bool inserted = values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    if (!inserted) report_duplicate(typeid(T).name());
    return inserted;
  }

  // Puts `value` in place of what T holds (null: T holds nothing). For the wiring that tests swap for
  // fakes after start-up; start-up itself registers with `manage`.
  template <class T>
  void replace(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value) {
      values_.insert_or_assign(std::type_index(typeid(T)), std::move(value));
    } else {
      values_.erase(std::type_index(typeid(T)));
    }
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  static void report_duplicate(const char* type_name);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tovel
