/*
 * Posts messages to threads by their id and checks the queue each receiver reads. A queue starts
 * with its thread's first call to MessageQueue::ForCurrentThread and ends with the thread, so
 * posting works only in between. Get waits for a message and returns false at the quit message,
 * Peek looks without waiting, and a wait can treat pending messages as one more object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace strumio::platform {
namespace {

TEST(MessageQueue, PostingToThreadWithoutQueueFails) {
  // Zero means the receiver has not started yet; the loop below spins until the id is stored.
  std::atomic<uint32_t> id{0};
  // Holds the receiver back until a post to its thread without a queue has been tried.
  Event go = Event::Create(true, false);
  Event queued = Event::Create(true, false);
  std::thread receiver([&] {
    id = CurrentThreadId();
    WaitForOne(go, 5000);
    MessageQueue::ForCurrentThread();
    queued.Set();
    Message m;
    // Waits for the message from the main thread, which keeps the queue alive until that post has
    // succeeded.
    MessageQueue::ForCurrentThread().Get(m);
  });
  while (id == 0) std::this_thread::yield();
  EXPECT_FALSE(PostThreadMessage(id, kUserMessage, 0, 0));
  go.Set();
  ASSERT_EQ(WaitForOne(queued, 5000), 0);
  EXPECT_TRUE(PostThreadMessage(id, kUserMessage, 0, 0));
  receiver.join();
  EXPECT_FALSE(PostThreadMessage(id, kUserMessage, 0, 0)) << "the queue ends with its thread";
}

TEST(MessageQueue, KeepsOrderAndStopsAtQuit) {
  std::vector<Message> received;
  std::atomic<uint32_t> id{0};
  std::thread receiver([&] {
    // The queue is made before the id is published, so a sender that sees the id finds a queue.
    MessageQueue& queue = MessageQueue::ForCurrentThread();
    id = CurrentThreadId();
    Message m;
    while (queue.Get(m)) received.push_back(m);
    // Get fills m with the quit message even though it returns false, hence 100 + 1 = 101
    // messages.
    received.push_back(m);
  });
  while (id == 0) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PostThreadMessage(id, 1024 + i, i, -i));
  ASSERT_TRUE(PostThreadMessage(id, kQuitMessage, 0, 7));
  receiver.join();
  ASSERT_EQ(received.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(received[i].message, 1024u + i);
    EXPECT_EQ(received[i].wParam, static_cast<uintptr_t>(i));
    EXPECT_EQ(received[i].lParam, -i);
  }
  EXPECT_EQ(received.back().message, kQuitMessage);
  EXPECT_EQ(received.back().lParam, 7);
}

TEST(MessageQueue, PeekWithoutRemoveAndQueueInputWait) {
  MessageQueue& queue = MessageQueue::ForCurrentThread();
  Event never = Event::Create(true, false);
  EXPECT_EQ(WaitForAny({&never}, 0, WaitOptions{true, false}), kWaitTimeout);
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), 2000, 1, 2));
  // Queue input is reported with the index after the last object, and stays reported
  // until the queue is empty.
  EXPECT_EQ(WaitForAny({&never}, 0, WaitOptions{true, false}), 1);
  Message m;
  // False leaves the message in the queue, so the next wait still reports it.
  ASSERT_TRUE(queue.Peek(m, false));
  EXPECT_EQ(WaitForAny({&never}, 0, WaitOptions{true, false}), 1);
  ASSERT_TRUE(queue.Peek(m, true));
  EXPECT_EQ(m.message, 2000u);
  EXPECT_FALSE(queue.Peek(m, true));
  EXPECT_EQ(WaitForAny({&never}, 0, WaitOptions{true, false}), kWaitTimeout);
  // Signalled objects come before queue input.
  never.Set();
  PostThreadMessage(CurrentThreadId(), 2001, 0, 0);
  EXPECT_EQ(WaitForAny({&never}, 0, WaitOptions{true, false}), 0);
  // Takes message 2001 out again: this queue belongs to the thread running the tests and would
  // carry it into later ones.
  queue.Peek(m, true);
}

}  // namespace
}  // namespace strumio::platform
