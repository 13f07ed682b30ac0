// What a file can turn into between the program's check and its use: a link
// to a file elsewhere, a FIFO, a link to a device that never ends, a folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

namespace nuvra::test {

enum class Swap { link_out, fifo, dev_zero, folder };
inline constexpr Swap kSwaps[] = {Swap::link_out, Swap::fifo, Swap::dev_zero, Swap::folder};

// "a link out", "a FIFO", "a link to /dev/zero", "a folder".
std::string swap_name(Swap how);

// Replaces whatever is at `p` (a file, a link, an empty folder or nothing)
// by what `how` says; `outside` is the target of a link out.
void swap_file(const std::filesystem::path& p, Swap how, const std::filesystem::path& outside);

// Lets a thread blocked opening the FIFO at `p` for reading go on (it then
// reads the end of the file), so a test of a faulty open fails rather than
// hangs. Does nothing when nobody waits there.
void release_fifo(const std::filesystem::path& p);

// The result of `call`, run on a thread of its own. One still waiting after
// 20 s (on the FIFO at `fifo`, as only a faulty open would) fails the test
// and is let go, so the test ends.
template <class Call>
auto without_waiting(Call&& call, const std::filesystem::path& fifo) {
  auto result = std::async(std::launch::async, std::forward<Call>(call));
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "waits on the FIFO at " << fifo;
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) release_fifo(fifo);
  }
  return result.get();
}

}  // namespace nuvra::test
