// The block splitter of api_stream: decoded body text is cut into blocks at
// "\n\n", and every line of a block that starts with "data: " gives its rest
// as one message. Other lines, and a last block no "\n\n" closes, give none.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_API
#error "gateway/api/stream_data_lines.h is private to nuvra_gateway_api"
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::gateway::api {

class DataLineSplitter {
 public:
  // Bound on the text kept while a block waits for its "\n\n".
  static constexpr std::size_t kMaxBlockBytes = 16u * 1024 * 1024;

  // Appends the data lines of the blocks this text closes to `out`; false
  // when the open block grows over the bound.
  bool push(std::string_view text, std::vector<std::string>& out);

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // no "\n\n" starts before this offset
};

}  // namespace nuvra::gateway::api
