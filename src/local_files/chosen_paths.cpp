/*
 * Keeps a list ordered by recency in step with a hash index of list iterators, so choosing a known
 * path again moves its node without searching or reallocating.
 */
#include "local_files/chosen_paths.h"

namespace nuvra::local_files {

// A copied index would hold iterators into the other object's list, so it is rebuilt over the new
// one.
ChosenPaths::ChosenPaths(const ChosenPaths& o) : bound_(o.bound_), order_(o.order_) { reindex(); }

ChosenPaths& ChosenPaths::operator=(const ChosenPaths& o) {
  if (this != &o) {
    bound_ = o.bound_;
    order_ = o.order_;
    reindex();
  }
  return *this;
}

void ChosenPaths::reindex() {
  index_.clear();
  for (auto it = order_.begin(); it != order_.end(); ++it) index_.emplace(*it, it);
}

void ChosenPaths::insert(std::filesystem::path path) {
  if (auto found = index_.find(path); found != index_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  // With a zero bound the eviction below would call back() on an empty list.
  if (bound_ == 0) return;
  if (order_.size() >= bound_) {
    // The index entry goes first, while the list still holds the key it is looked up by.
    index_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(std::move(path));
  index_.emplace(order_.front(), order_.begin());
}

}  // namespace nuvra::local_files
