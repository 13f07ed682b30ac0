/*
 * Collects decoded text until "\n\n" closes a block, then turns the block's data lines into
 * messages. What is left after the last separator stays buffered for the next push.
 */
#include "gateway/api/stream_data_lines.h"

namespace nuvra::gateway::api {

namespace {

void take_block(std::string_view block, std::vector<std::string>& out) {
  while (!block.empty()) {
    auto lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 6 && line.substr(0, 6) == "data: ") out.emplace_back(line.substr(6));
  }
}

}  // namespace

bool DataLineSplitter::push(std::string_view text, std::vector<std::string>& out) {
  buffer_.append(text);
  std::size_t start = 0;
  for (;;) {
    auto at = buffer_.find("\n\n", scanned_);
    if (at == std::string::npos) break;
    take_block(std::string_view(buffer_).substr(start, at + 2 - start), out);
    start = scanned_ = at + 2;
  }
  buffer_.erase(0, start);
  // Just the last byte can be half of a separator: with "a\n" left, scanned_ is 1, and a "\n"
  // arriving next is found there.
  scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;
  return buffer_.size() <= kMaxBlockBytes;
}

}  // namespace nuvra::gateway::api
