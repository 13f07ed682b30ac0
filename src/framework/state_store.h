// The type-keyed store of managed states. Each type is registered once and
// lives for the whole run; a second registration of a type is refused.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace nuvra::fw {

class StateStore {
 public:
  // False (and the value dropped) when a state of this type already exists.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // Null when no state of this type is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  bool has(std::type_index t) const {
    std::lock_guard lk(mu_);
    return states_.count(t) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace nuvra::fw
