#include "shell/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using shell::make_channel;
using shell::Receiver;

using State = Receiver<int>::State;

TEST(Channel, KeepsOrderAndSaysEmptyThenClosed) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_receive().state, State::Empty);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 1; i <= 5; ++i) {
    auto got = rx.try_receive();
    ASSERT_EQ(got.state, State::Message);
    EXPECT_EQ(*got.message, i);
  }
  EXPECT_EQ(rx.try_receive().state, State::Empty);
  EXPECT_TRUE(tx.send(6));
  { auto gone = std::move(tx); }  // the sender goes away with a message still waiting
  EXPECT_EQ(*rx.try_receive().message, 6);
  EXPECT_EQ(rx.try_receive().state, State::Closed);
  EXPECT_EQ(rx.try_receive().state, State::Closed);
}

// Past the backlog, a replaceable message takes the newest waiting one's place, if that one is
// replaceable too; a reader that drains ends at the same last message as with `send`.
TEST(Channel, PastTheBacklogTheNewestReplaceableIsReplaced) {
  auto odd = [](int waiting) { return waiting % 2 == 1; };
  struct Case {
    std::vector<int> sent;
    std::vector<int> received;
  } cases[] = {
      {{1, 3, 5}, {1, 3, 5}},                 // within the backlog: every one
      {{1, 3, 5, 7, 9, 11}, {1, 3, 5, 11}},   // past it: the newest waiting one replaced
      {{1, 3, 5, 6, 7, 9}, {1, 3, 5, 6, 9}},  // one that is not replaceable stays
      {{2, 4, 6, 8, 9, 11}, {2, 4, 6, 8, 11}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<int>();
    for (int n : c.sent) EXPECT_TRUE(tx.send_replacing(n, 3, odd));
    std::vector<int> received;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) received.push_back(*got.message);
    EXPECT_EQ(received, c.received) << c.sent.size();
  }
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send_replacing(1, 0, odd));
}

TEST(Channel, SenderOutlivesItsReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::thread worker([sender = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) sender.send(i);
  });
  { auto gone = std::move(rx); }
  worker.join();  // it ran to its end, its failed sends ignored
  auto [tx2, rx2] = make_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, MessagesFromAnotherThreadArriveInOrder) {
  auto [tx, rx] = make_channel<int>();
  std::thread worker([sender = std::move(tx)]() mutable {
    for (int i = 0; i < 10000; ++i) sender.send(i);
  });
  int expected = 0;
  for (;;) {
    auto got = rx.try_receive();
    if (got.state == State::Closed) break;
    if (got.state == State::Message) {
      EXPECT_EQ(*got.message, expected++);
    }
  }
  worker.join();
  EXPECT_EQ(expected, 10000);
}
