#pragma once
// The resident pages of one vault: a map of page states that also keeps the sum of their sizes and
// an index of the entries by rank (their order of letting go), so that a budget check and a trim
// after every page cost what changed since the last one, not every page.
//
// The sum and the index are of each entry's size and rank as last measured. Every way to reach an
// entry for writing (a non-const lookup, an insertion, an erasure, a non-const walk) marks it, or
// for a walk every entry, to be measured again at the next `total_bytes`; reads through a const map
// mark nothing. Sizes and ranks come from the caller's measure, which this map does not know.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "components/sync_protocol/ids.hpp"

namespace tovel::sync {

template <class Entry>
class MeasuredPages {
 public:
  using Key = sync_protocol::PageId;
  using Map = std::map<Key, Entry>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using node_type = typename Map::node_type;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.begin(); }
  const_iterator cend() const { return map_.end(); }
  // A writable walk may change any entry.
  iterator begin() {
    every_dirty_ = true;
    return map_.begin();
  }
  iterator end() { return map_.end(); }

  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(const Key& key) const { return map_.contains(key); }
  size_type count(const Key& key) const { return map_.count(key); }
  const_iterator find(const Key& key) const { return map_.find(key); }
  const Entry& at(const Key& key) const { return map_.at(key); }

  iterator find(const Key& key) {
    auto it = map_.find(key);
    if (it != map_.end()) mark(key);
    return it;
  }
  Entry& at(const Key& key) {
    Entry& entry = map_.at(key);
    mark(key);
    return entry;
  }
  Entry& operator[](const Key& key) {
    mark(key);
    return map_[key];
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto placed = map_.emplace(std::forward<Args>(args)...);
    mark(placed.first->first);
    return placed;
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    mark(key);
    return map_.try_emplace(key, std::forward<Args>(args)...);
  }
  template <class Value>
  std::pair<iterator, bool> insert_or_assign(const Key& key, Value&& value) {
    mark(key);
    return map_.insert_or_assign(key, std::forward<Value>(value));
  }
  std::pair<iterator, bool> insert(value_type value) {
    mark(value.first);
    return map_.insert(std::move(value));
  }
  size_type erase(const Key& key) {
    mark(key);
    return map_.erase(key);
  }
  iterator erase(iterator at) {
    mark(at->first);
    return map_.erase(at);
  }
  iterator erase(const_iterator at) {
    mark(at->first);
    return map_.erase(at);
  }
  node_type extract(const Key& key) {
    mark(key);
    return map_.extract(key);
  }
  void clear() {
    map_.clear();
    counted_.clear();
    ranked_.clear();
    dirty_.clear();
    every_dirty_ = false;
    total_ = 0;
  }

  // What the caller's measure tells of an entry: its size, and its rank (lower goes first).
  struct Measured {
    std::uint64_t bytes = 0;
    std::uint64_t rank = 0;
  };

  // The sum of every entry's size, measuring again just the entries marked since the last sum.
  // `measure` gives an entry's `Measured`; `add` is the saturating sum the sizes are kept with.
  template <class Measure, class Add>
  std::uint64_t total_bytes(Measure&& measure, Add&& add) const {
    if (every_dirty_) {
      counted_.clear();
      ranked_.clear();
      total_ = 0;
      for (const auto& [key, entry] : map_) {
        const Measured m = measure(entry);
        counted_.emplace(key, m);
        ranked_.emplace(m.rank, key);
        total_ = add(total_, m.bytes);
      }
      every_dirty_ = false;
      dirty_.clear();
      return total_;
    }
    bool saturated = false;
    for (const Key& key : dirty_) {
      auto counted = counted_.find(key);
      const std::uint64_t before = counted == counted_.end() ? 0 : counted->second.bytes;
      if (counted != counted_.end()) ranked_.erase({counted->second.rank, key});
      auto entry = map_.find(key);
      if (entry == map_.end()) {
        if (counted != counted_.end()) counted_.erase(counted);
        total_ -= std::min(total_, before);
        continue;
      }
      const Measured m = measure(entry->second);
      if (counted == counted_.end()) {
        counted_.emplace(key, m);
      } else {
        counted->second = m;
      }
      ranked_.emplace(m.rank, key);
      const std::uint64_t less = std::min(total_, before);
      total_ = add(total_ - less, m.bytes);
      saturated = saturated || total_ == std::numeric_limits<std::uint64_t>::max();
    }
    dirty_.clear();
    // A saturated sum cannot be taken apart again: the next one starts over.
    if (saturated) every_dirty_ = true;
    return total_;
  }

  // The keys by ascending rank, then key, as the last `total_bytes` measured them, handed to
  // `visit` until it answers false. Call it right after a sum: entries marked since are in their
  // old place. `visit` may erase the entry it is handed (the index changes only at the next sum).
  template <class Visit>
  void visit_by_rank(Visit&& visit) const {
    for (const auto& [rank, key] : ranked_) {
      if (!visit(key)) return;
    }
  }

 private:
  void mark(const Key& key) {
    if (!every_dirty_) dirty_.insert(key);
  }

  Map map_;
  // What the sum and the index hold of each entry, the index, and the entries to measure again.
  mutable std::map<Key, Measured> counted_;
  mutable std::set<std::pair<std::uint64_t, Key>> ranked_;
  mutable std::set<Key> dirty_;
  mutable bool every_dirty_ = false;
  mutable std::uint64_t total_ = 0;
};

}  // namespace tovel::sync
