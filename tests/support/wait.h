#pragma once

#include <chrono>
#include <thread>

namespace nuvra::test {

// Polls until `done()` holds. The cap only stops a hung test: a busy
// two-core machine under sanitizers may need most of it.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds cap = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace nuvra::test
