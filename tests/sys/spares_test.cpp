#include "sys/spares.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sys {
namespace {

using Records = Spares<std::unique_ptr<int>, 2>;

// Takes n (made anew where none is kept) and gives them all back.
void use_at_once(Records& spares, int n) {
  std::vector<std::unique_ptr<int>> taken;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<int> r = spares.take();
    taken.push_back(r ? std::move(r) : std::make_unique<int>(i));
  }
  for (auto& r : taken) spares.give(std::move(r));
}

TEST(Spares, KeepTwiceWhatTheTurnsNeededAndAFewForGood) {
  Records spares;
  EXPECT_EQ(spares.take(), nullptr);
  use_at_once(spares, 10);
  EXPECT_EQ(spares.kept(), 10u);
  EXPECT_TRUE(spares.holds_surplus());
  spares.trim();  // the period in which the ten were made
  EXPECT_EQ(spares.kept(), 10u);
  // Two periods that needed four at once: then twice four stay.
  use_at_once(spares, 4);
  spares.trim();
  EXPECT_EQ(spares.kept(), 10u) << "the period before needed all ten";
  use_at_once(spares, 4);
  spares.trim();
  EXPECT_EQ(spares.kept(), 8u);
  // Needs that wander within twice keep what there is.
  use_at_once(spares, 7);
  spares.trim();
  use_at_once(spares, 5);
  spares.trim();
  EXPECT_EQ(spares.kept(), 8u);
  // Periods that needed none: the few stay.
  spares.trim();
  spares.trim();
  EXPECT_EQ(spares.kept(), 2u);
  EXPECT_FALSE(spares.holds_surplus());
  spares.trim();
  EXPECT_EQ(spares.kept(), 2u);
}

TEST(Spares, TheOneGivenBackLastIsTakenFirstAndKeptLongest) {
  Records spares;
  for (int i = 0; i < 5; ++i) spares.give(std::make_unique<int>(i));
  spares.trim();
  // Two periods that need one: the three oldest go.
  use_at_once(spares, 1);
  spares.trim();
  use_at_once(spares, 1);
  spares.trim();
  ASSERT_EQ(spares.kept(), 2u);
  EXPECT_EQ(*spares.take(), 4);
  EXPECT_EQ(*spares.take(), 3);
}

}  // namespace
}  // namespace sys
