/*
 * Tests a channel with many senders and one receiver, used only through its public surface. make()
 * returns a connected sender and receiver that share one queue. Senders may be copied, moved and
 * assigned, and the receiver sees the channel as closed only after its last sender is gone. The
 * tests check first-in-first-out order across senders, and that sends fail and drop their value
 * once the receiver is closed or destroyed. They also check that queued values outlast the last
 * sender, how recv_for waits and wakes, and the bookkeeping of all_taken and take_all. The receive
 * helper turns recv_for's out-parameter into a status with an optional value.
 */
#include "channel.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using IntChannel = Channel<int>;
using Status = IntChannel::Status;

// Long enough that a wait ending anywhere near it has not been woken.
constexpr auto kLongWait = seconds(10);

// What recv_for gives: its status and, for a value, the value.
std::pair<Status, std::optional<int>> receive(IntChannel::Receiver& receiver,
                                              milliseconds wait = milliseconds(0)) {
  // The -1 is never reported: the value is kept only when the status is kValue, and every other
  // status yields nullopt.
  int value = -1;
  Status status = receiver.recv_for(wait, value);
  return {status, status == Status::kValue ? std::optional<int>(value) : std::nullopt};
}

TEST(Channel, ValuesOfEverySenderArriveInSendingOrder) {
  auto [first, receiver] = IntChannel::make();
  IntChannel::Sender second = first;
  EXPECT_TRUE(first.send(1));
  EXPECT_TRUE(second.send(2));
  EXPECT_TRUE(first.send(3));
  for (int expected : {1, 2, 3}) EXPECT_EQ(receive(receiver).second, expected);
  // With a zero wait and both senders still alive, an empty queue must report kTimeout, never
  // kDisconnected.
  EXPECT_EQ(receive(receiver).first, Status::kTimeout) << "senders remain: not closed";
  EXPECT_FALSE(receiver.try_recv());
}

TEST(Channel, ASendAfterTheReceiverIsGoneFailsAndDropsTheValue) {
  // Shared pointers let use_count show whether the channel still holds a copy: a count of 1 means
  // only the test's own pointer remains.
  auto [sender, receiver] = Channel<std::shared_ptr<int>>::make();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(sender.send(queued));
  receiver.close();
  // close() must destroy values already queued, not just refuse new ones.
  EXPECT_EQ(queued.use_count(), 1) << "what was queued is dropped with the receiver";
  auto refused = std::make_shared<int>(2);
  EXPECT_FALSE(sender.send(refused));
  EXPECT_EQ(refused.use_count(), 1) << "a refused value is not kept";

  // Dropped rather than closed: the same.
  auto [other_sender, other_receiver] = IntChannel::make();
  { IntChannel::Receiver dropped = std::move(other_receiver); }
  // The block scope destroys the receiver that took ownership by move, and that must disconnect
  // the channel just as close() does.
  EXPECT_FALSE(other_sender.send(1));
}

TEST(Channel, ASenderOfNoChannelRefusesEverySend) {
  // A default-constructed sender has no channel at all.
  IntChannel::Sender none;
  EXPECT_FALSE(none.send(1));
  auto [sender, receiver] = IntChannel::make();
  IntChannel::Sender moved = std::move(sender);
  EXPECT_FALSE(sender.send(1)) << "a moved-from sender belongs to no channel";
  EXPECT_TRUE(moved.send(2));
  EXPECT_EQ(receive(receiver).second, 2);
}

TEST(Channel, WhatWasSentBeforeTheLastSenderWentIsStillReceived) {
  auto [sender, receiver] = IntChannel::make();
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  sender.reset();
  EXPECT_EQ(receive(receiver, kLongWait).second, 1);
  EXPECT_EQ(receive(receiver, kLongWait).second, 2);
  // Every receive here allows ten seconds, so the elapsed check proves that kDisconnected comes
  // back at once.
  const auto asked = Clock::now();
  EXPECT_EQ(receive(receiver, kLongWait).first, Status::kDisconnected);
  EXPECT_EQ(receive(receiver, kLongWait).first, Status::kDisconnected) << "and stays so";
  EXPECT_LT(Clock::now() - asked, seconds(1)) << "a closed, empty channel does not wait";
}

// The channel closes only when the last sender goes: copies, moves and
// assignments each count the senders right.
TEST(Channel, OnlyTheLastSendersDropClosesTheChannel) {
  auto [sender, receiver] = IntChannel::make();
  // The optional lets the copy be destroyed at a chosen point. The copy makes two senders, and the
  // move hands that count to `moved`. Destroying the moved-from copy and then the original leaves
  // exactly one sender.
  std::optional<IntChannel::Sender> copy(sender);
  IntChannel::Sender moved = std::move(*copy);
  copy.reset();
  sender.reset();
  EXPECT_EQ(receive(receiver).first, Status::kTimeout) << "the moved copy still sends";

  auto [unrelated, unrelated_receiver] = IntChannel::make();
  IntChannel::Sender assigned = unrelated;
  // Before this assignment `assigned` counted toward the unrelated channel, so afterwards only
  // `unrelated` keeps that channel open.
  assigned = moved;  // leaves `unrelated`'s channel, joins this one
  // Replacing `moved` with an empty sender drops its count, which leaves `assigned` as the only
  // sender of this channel.
  moved = IntChannel::Sender();
  unrelated.reset();
  EXPECT_EQ(receive(unrelated_receiver).first, Status::kDisconnected);
  EXPECT_EQ(receive(receiver).first, Status::kTimeout);
  EXPECT_TRUE(assigned.send(5));
  assigned.reset();
  EXPECT_EQ(receive(receiver).second, 5);
  EXPECT_EQ(receive(receiver).first, Status::kDisconnected);
}

TEST(Channel, ASenderSeesWhetherEverythingSentWasTaken) {
  auto [sender, receiver] = IntChannel::make();
  // all_taken is true when the queue is empty, including before anything was sent.
  EXPECT_TRUE(sender.all_taken());
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  EXPECT_FALSE(sender.all_taken());
  EXPECT_EQ(receive(receiver).second, 1);
  EXPECT_FALSE(sender.all_taken()) << "one is still queued";
  ASSERT_TRUE(sender.send(3));
  EXPECT_EQ(receiver.take_all(), (std::deque<int>{2, 3}));
  EXPECT_TRUE(sender.all_taken());
  EXPECT_TRUE(receiver.take_all().empty());
  ASSERT_TRUE(sender.send(4));
  receiver.close();
  EXPECT_TRUE(sender.all_taken()) << "nothing waits for a receiver that is gone";
}

TEST(Channel, AWaitingReceiverWakesWhenAValueArrivesOrTheLastSenderGoes) {
  auto [sender, receiver] = IntChannel::make();
  // Moving the sender into the thread makes the thread's reset the departure of the last sender,
  // and that must wake the second receive.
  std::thread other([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(s.send(7));
    std::this_thread::sleep_for(milliseconds(50));
    s.reset();
  });
  const auto started = Clock::now();
  EXPECT_EQ(receive(receiver, kLongWait).second, 7);
  EXPECT_EQ(receive(receiver, kLongWait).first, Status::kDisconnected);
  // Five seconds is far below kLongWait, so both receives were woken rather than timed out.
  EXPECT_LT(Clock::now() - started, seconds(5));
  other.join();
}

TEST(Channel, AnEmptyOpenChannelWaitsOutTheTimeout) {
  auto [sender, receiver] = IntChannel::make();
  const auto started = Clock::now();
  EXPECT_EQ(receive(receiver, milliseconds(100)).first, Status::kTimeout);
  // Only a lower bound is checked: the wait must not end early.
  EXPECT_GE(Clock::now() - started, milliseconds(100));
}

// A command queued with a reply sender when the collector goes: whoever
// waits for the reply learns at once that none will come.
TEST(Channel, ReplySendersQueuedInAClosedChannelCloseTheirReplies) {
  // The queued values are themselves senders. Closing the collector destroys the queued reply
  // sender, which is the reply channel's only sender, so reply_receiver disconnects.
  auto [commands, collector] = Channel<IntChannel::Sender>::make();
  auto [reply, reply_receiver] = IntChannel::make();
  ASSERT_TRUE(commands.send(std::move(reply)));
  collector.close();
  const auto asked = Clock::now();
  EXPECT_EQ(receive(reply_receiver, kLongWait).first, Status::kDisconnected);
  EXPECT_LT(Clock::now() - asked, seconds(1));
}

}  // namespace
