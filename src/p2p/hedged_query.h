#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace strumio {

// A tracker query over a lossy link: a lost connection request costs the first query a
// second before its retransmission, far longer than the query itself. When the first
// has not answered within hedgeMs, a second one goes out beside it and whichever answers
// first is taken. A query returns 0, -1 (an answer of no use: asking again gives the
// same) or -2 (no answer); only -2 waits for the other query.
//
// A query that lost the race runs on: its thread goes to stragglers, for the owner to
// join before anything the query uses goes away.
class HedgedQuery {
 public:
  static constexpr int32_t kFailed = -2;

  template <typename Out>
  static int32_t Run(const std::function<int32_t(Out&)>& query, Out& into, uint32_t hedgeMs,
                     std::vector<std::thread>& stragglers);
};

template <typename Out>
int32_t HedgedQuery::Run(const std::function<int32_t(Out&)>& query, Out& into, uint32_t hedgeMs,
                         std::vector<std::thread>& stragglers) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    Out out[2];
    int32_t code[2] = {kFailed, kFailed};
    bool done[2] = {false, false};
  };
  const auto state = std::make_shared<State>();
  int launched = 0;
  auto launch = [&]() -> bool {
    const int i = launched;
    try {
      stragglers.emplace_back([state, query, i] {
        Out out{};
        int32_t code = kFailed;
        try {
          code = query(out);
        } catch (...) {
        }
        std::lock_guard guard(state->lock);
        state->out[i] = std::move(out);
        state->code[i] = code;
        state->done[i] = true;
        state->changed.notify_all();
      });
    } catch (...) {
      return false;
    }
    ++launched;
    return true;
  };
  if (!launch()) return query(into);
  std::unique_lock guard(state->lock);
  state->changed.wait_for(guard, std::chrono::milliseconds(hedgeMs), [&] { return state->done[0]; });
  if (!state->done[0]) {
    guard.unlock();
    launch();
    guard.lock();
  }
  for (;;) {
    int finished = 0;
    for (int i = 0; i < launched; ++i) {
      if (!state->done[i]) continue;
      ++finished;
      if (state->code[i] != kFailed) {
        into = std::move(state->out[i]);
        return state->code[i];
      }
    }
    if (finished == launched) return kFailed;
    state->changed.wait(guard);
  }
}

}  // namespace strumio
