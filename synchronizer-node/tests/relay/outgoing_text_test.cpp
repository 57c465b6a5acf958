#include "synchronizer_node/relay/outgoing_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace synchronizer_node::relay {
namespace {

TEST(OutgoingText, CopiesShareOneTextThatLivesWhileAnyOwnerDoes) {
  OutgoingText copy;
  {
    const OutgoingText text = OutgoingText::make("hello");
    copy = text;
    EXPECT_TRUE(copy == text);
    EXPECT_FALSE(copy == OutgoingText::make("hello")) << "equal means the same text object";
  }
  EXPECT_EQ(*copy, "hello");
  EXPECT_EQ(copy->size(), 5u);
  EXPECT_FALSE(OutgoingText());
}

// Shares handed to threads that drop them while the maker drops its own: the text goes exactly
// when the last owner does (the sanitizer builds see a double free or a leak otherwise).
TEST(OutgoingText, SharesTakenAndUntakenAreAllGivenBack) {
  for (int round = 0; round < 100; ++round) {
    std::vector<OutgoingText> held;
    {
      const OutgoingText text = OutgoingText::make(std::string(100, 'x'));
      OutgoingShares shares(text, 8);
      for (int i = 0; i < 6; ++i) held.push_back(shares.take());  // two never taken
    }
    std::vector<std::thread> threads;
    for (OutgoingText& t : held) {
      threads.emplace_back([t = std::move(t)]() mutable {
        EXPECT_EQ(t->size(), 100u);
        OutgoingText copy = t;
        t = OutgoingText();
      });
    }
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace
}  // namespace synchronizer_node::relay
