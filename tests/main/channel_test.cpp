/*
 * Tests the channel that carries messages from a worker to a polling receiver: order is kept, an
 * empty channel differs from a closed one, and sending to a vanished receiver fails without
 * blocking or crashing. Dropping either end is what closes it.
 */
#include "main/channel.h"

#include <gtest/gtest.h>

#include <thread>

using shell::Receiver;
using shell::make_channel;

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
  // Closed is lasting: asking again gives the same answer.
  EXPECT_EQ(rx.try_receive().state, State::Closed);
}

TEST(Channel, SenderOutlivesItsReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::thread worker([sender = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) sender.send(i);
  });
  { auto gone = std::move(rx); }
  worker.join();  // it ran to its end, its failed sends ignored
  // The worker above races with its receiver's end, so its sends may go either way; here the
  // receiver is surely gone.
  auto [tx2, rx2] = make_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, MessagesFromAnotherThreadArriveInOrder) {
  auto [tx, rx] = make_channel<int>();
  // The thread must own the sender: its end closes the channel, which alone ends the loop below.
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
