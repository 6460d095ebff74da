// Which answer a hedged query takes, with queries held on gates instead of a clock.

#include "p2p/hedged_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace strumio {
namespace {

// The n-th call (0, 1) waits for its gate, if it has one, then answers code with its text.
struct Script {
  struct Call {
    int32_t code;
    std::string text;
    bool gated;
  };
  std::vector<Call> calls;
  std::promise<void> gates[2];
  std::shared_future<void> opened[2] = {gates[0].get_future().share(),
                                        gates[1].get_future().share()};
  std::atomic<int> made{0};

  std::function<int32_t(std::string&)> Query() {
    return [this](std::string& out) {
      const int n = made++;
      const Call& call = calls.at(static_cast<size_t>(n));
      // Bounded, so that a query that never hedges fails the case instead of hanging it.
      if (call.gated) opened[n].wait_for(std::chrono::seconds(5));
      out = call.text;
      return call.code;
    };
  }
  void Open(int n) { gates[n].set_value(); }
};

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

TEST(HedgedQuery, TakesTheFirstAnswerAndAsksAgainOnlyWhenItIsLate) {
  struct Case {
    const char* name;
    std::vector<Script::Call> calls;
    int32_t code;
    std::string text;
    int made;
  };
  const Case cases[] = {
      {"a quick answer", {{0, "first", false}}, 0, "first", 1},
      {"a quick useless answer is an answer", {{-1, "", false}}, -1, "", 1},
      {"a quick failure is returned as it is", {{-2, "", false}}, -2, "", 1},
      {"a late first answer loses to the second", {{0, "first", true}, {0, "second", false}}, 0,
       "second", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.calls = c.calls;
    std::vector<std::thread> stragglers;
    std::string into = "before";
    const int32_t got = HedgedQuery::Run(script.Query(), into, 20, stragglers);
    EXPECT_EQ(got, c.code);
    EXPECT_EQ(into, c.code == -2 ? "before" : c.text);
    EXPECT_EQ(script.made, c.made);
    // The loser is still held: the answer did not wait for it.
    if (c.calls.front().gated) script.Open(0);
    JoinAll(stragglers);
  }
}

TEST(HedgedQuery, AFailedSecondWaitsForTheFirstAndTwoFailuresFail) {
  for (const int32_t firstCode : {0, -2}) {
    SCOPED_TRACE(firstCode);
    Script script;
    script.calls = {{firstCode, "first", true}, {-2, "", false}};
    std::vector<std::thread> stragglers;
    std::string into = "before";
    // The first is let go once the second was asked (or after a while, when it never is).
    std::thread opener([&] {
      for (int i = 0; i < 500 && script.made < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      script.Open(0);
    });
    const int32_t got = HedgedQuery::Run(script.Query(), into, 20, stragglers);
    opener.join();
    EXPECT_EQ(got, firstCode);
    EXPECT_EQ(into, firstCode == 0 ? "first" : "before");
    JoinAll(stragglers);
  }
}

}  // namespace
}  // namespace strumio
