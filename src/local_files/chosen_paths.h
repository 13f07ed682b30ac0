// The files chosen in this run, bounded: a new choice beyond the bound pushes
// out the least recently chosen one, so a path the program has just answered
// or announced can always be read. Choosing a path again makes it the newest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <unordered_map>

#include "base/files/paths.h"

namespace nuvra::local_files {

class ChosenPaths {
 public:
  explicit ChosenPaths(std::size_t bound) : bound_(bound) {}
  ChosenPaths(const ChosenPaths& o);
  ChosenPaths& operator=(const ChosenPaths& o);
  ChosenPaths(ChosenPaths&&) noexcept = default;
  ChosenPaths& operator=(ChosenPaths&&) noexcept = default;

  // Makes `path` the newest choice, pushing out the oldest one at the bound.
  void insert(std::filesystem::path path);
  bool contains(const std::filesystem::path& path) const { return index_.contains(path); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

  // Newest first.
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  using Order = std::list<std::filesystem::path>;
  void reindex();

  std::size_t bound_;
  Order order_;  // newest first
  std::unordered_map<std::filesystem::path, Order::iterator, files::PathHash, files::PathEqual> index_;
};

}  // namespace nuvra::local_files
