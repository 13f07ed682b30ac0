// Credentials in memory: their bytes are overwritten before the memory that
// held them is given back, so no freed block keeps a bearer or a key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nuvra::rt {

// Overwrites the text's bytes, then empties it and gives its memory back.
void wipe_secret(std::string& secret);
// Overwrites `n` bytes at `p` (memory about to be freed by its owner).
void wipe_bytes(char* p, std::size_t n);

// Tests: sees each text just before it is overwritten (empty: none).
void set_wipe_observer_for_tests(std::function<void(std::string_view)> observer);

}  // namespace nuvra::rt
