// The child-process helper every end-to-end test stands on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "peer_process.h"

using namespace qx::test;

// A child that leaves a process of its own behind (a shell around xclip, wine's helpers)
// must not keep the helper waiting for output that never ends.
TEST(PeerProcess, EndsAlthoughAGrandchildHoldsItsOutput) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  // Detached, so that a helper that hangs fails this test instead of hanging it.
  std::thread([ended] {
    {
      TPeerProcess shell("/bin/sh", {"-c", "sleep 300 & sleep 300"});
      EXPECT_FALSE(shell.Wait(200));
    }
    ended->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the destructor still waits for the grandchild";
}

TEST(PeerProcess, CollectsOutputAndExitCode) {
  TPeerProcess p("/bin/sh", {"-c", "read line; echo \"{\\\"event\\\":\\\"$line\\\"}\"; echo fehlt >&2; exit 3"},
                 "hallo\n");
  auto code = p.Wait(10000);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  ASSERT_EQ(p.Events().size(), 1u);
  EXPECT_EQ(p.Events()[0]->GetSDefault("event", ""), "hallo");
  EXPECT_NE(p.Output().find("fehlt"), std::string::npos);
}
