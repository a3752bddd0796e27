// A stable sort in place for the few dozen elements, nearly in order, that
// a model draws for one action: an insertion sort, which takes no buffer
// from the heap where std::stable_sort takes one on every call.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace sim {

// Sorts `items` by `less`, keeping equal elements in the order they came.
template <class T, class Less>
void stableSortSmall(std::vector<T> &items, Less less) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    for (; j > 0 && less(item, items[j - 1]); --j) {
      items[j] = std::move(items[j - 1]);
    }
    items[j] = std::move(item);
  }
}

}  // namespace sim
