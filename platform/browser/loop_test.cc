// The main loop: ordering, posting from other threads, PostWork's refusals, quitting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/ppapi/ppb.h"
#include "testing/browser/browser_test.h"

namespace hotword {
namespace browser {
namespace {

using LoopTest = testing::BrowserTest;

// Drives the loop through its public calls and the module-facing tables, from the test's thread
// and from helper threads. Tasks and completions record that they ran, the test pumps the loop,
// and the record is then compared. Helper threads only post work or ask the loop to quit.
TEST_F(LoopTest, TasksRunByDueTimeAndInPostingOrderAmongEqualDelays) {
  std::vector<int> order;
  LoopPost([&] { order.push_back(200); }, 200);
  LoopPost([&] { order.push_back(1); });
  LoopPost([&] { order.push_back(10); }, 10);
  LoopPost([&] { order.push_back(2); });
  LoopPost([&] { order.push_back(3); }, 0);
  EXPECT_TRUE(order.empty());  // nothing runs inside LoopPost
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 10, 200}));
}

// The inner post takes its due time while task 1 runs, no earlier than task 2's, and has a higher
// seq, so it lands behind.
TEST_F(LoopTest, TaskPostedByATaskRunsAfterWhatWasAlreadyQueued) {
  std::vector<int> order;
  LoopPost([&] {
    order.push_back(1);
    LoopPost([&] { order.push_back(3); });
  });
  LoopPost([&] { order.push_back(2); });
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

struct WorkCount {
  std::atomic<int> runs{0};
  std::atomic<int> off_main{0};
  const PPB_Core_1_0* core = nullptr;
  static void Done(void* self, int32_t result) {
    auto* count = static_cast<WorkCount*>(self);
    // Counted before runs, so once the total is reached every misplaced or failed completion is
    // already included.
    if (result != PP_OK || count->core->IsMainThread() != PP_TRUE) ++count->off_main;
    ++count->runs;
  }
};

TEST_F(LoopTest, PostWorkFromManyThreadsRunsEveryCompletionOnTheMainThread) {
  const auto* loop = GetTable<PPB_MessageLoop_1_0>(PPB_MESSAGELOOP_INTERFACE_1_0);
  WorkCount count;
  count.core = GetTable<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EXPECT_EQ(count.core->IsMainThread(), PP_FALSE);
      for (int i = 0; i < kPerThread; ++i) {
        const PP_Resource main_loop = loop->GetForMainThread();
        if (loop->PostWork(main_loop, PP_MakeCompletionCallback(WorkCount::Done, &count), 0) !=
            PP_OK) {
          ++refused;
        }
      }
    });
  }
  // Refusals count towards the 400 expected (8 threads times 50 posts), so a refused post fails
  // the check below instead of stalling the wait.
  ASSERT_TRUE(RunUntil([&] { return count.runs + refused == kThreads * kPerThread; }));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(count.off_main, 0);
}

TEST_F(LoopTest, PostWorkRefusesAnotherLoopANullCallbackAndWorkWhenTheSettingSaysSo) {
  const auto* loop = GetTable<PPB_MessageLoop_1_0>(PPB_MESSAGELOOP_INTERFACE_1_0);
  testing::CompletionRecorder recorder;
  const PP_Resource main_loop = loop->GetForMainThread();
  ASSERT_NE(main_loop, 0);
  // Any id other than the main loop's own is refused, before the callback is looked at.
  EXPECT_EQ(loop->PostWork(main_loop + 1000, recorder.callback(), 0), PP_ERROR_BADRESOURCE);
  EXPECT_EQ(loop->PostWork(main_loop, PP_MakeCompletionCallback(nullptr, nullptr), 0),
            PP_ERROR_BADARGUMENT);
  BrowserSettings().refuse_post_work = true;
  EXPECT_EQ(loop->PostWork(main_loop, recorder.callback(), 0), PP_ERROR_FAILED);
  // Draining the loop shows that the three refusals queued nothing.
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_FALSE(recorder.ran);
  BrowserSettings().refuse_post_work = false;
  EXPECT_EQ(loop->PostWork(main_loop, recorder.callback(), 0), PP_OK);
  EXPECT_FALSE(recorder.ran);  // never inside the call
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_EQ(recorder.runs, 1);
  EXPECT_EQ(recorder.result, PP_OK);
}

TEST_F(LoopTest, LoopRunReturnsWhenAnotherThreadQuitsIt) {
  std::atomic<bool> ran{false};
  std::thread quitter([&] {
    LoopPost([&] { ran = true; });
    LoopQuit();
  });
  EXPECT_TRUE(LoopRun());
  // Joined before the next pump. The thread posts before it quits, so the task is queued or has
  // run by the time LoopRun returns.
  quitter.join();
  // The quit may overtake the task; either way the loop stopped on request.
  ASSERT_TRUE(LoopRunUntilIdle(30));
  EXPECT_TRUE(ran);
}

TEST_F(LoopTest, RunUntilGivesUpAtItsTimeoutWhenNothingHappens) {
  // With nothing due, the loop sleeps to the deadline, tests the condition once more and then
  // gives up.
  EXPECT_FALSE(LoopRunUntil([] { return false; }, 0.01));
}

}  // namespace
}  // namespace browser
}  // namespace hotword
