// The small stable sort puts generated lists, full of ties and nearly in
// order or not at all, in the order std::stable_sort does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "core/small_sort.h"

namespace {

TEST(StableSortSmall, SortsAsTheLibrarysStableSortDoes) {
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t size = random() % 40;
    const unsigned keys = 1 + random() % 8;  // few keys: many ties
    std::vector<std::pair<unsigned, int>> items;
    for (std::size_t i = 0; i < size; ++i) {
      // Some lists rise in steps with a few out of place, as drawn edges do.
      const unsigned key = round % 2 == 0 ? static_cast<unsigned>(random() % keys)
                                          : static_cast<unsigned>(i / 4 + (random() % 5 == 0 ? random() % 3 : 0));
      items.emplace_back(key, static_cast<int>(i));
    }
    const auto byKey = [](const auto &a, const auto &b) { return a.first < b.first; };
    std::vector<std::pair<unsigned, int>> expected = items;
    std::stable_sort(expected.begin(), expected.end(), byKey);
    sim::stableSortSmall(items, byKey);
    ASSERT_EQ(items, expected) << "round " << round;
  }
}

}  // namespace
