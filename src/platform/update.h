// The self-update's transport: an HTTPS reply and the progress of its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/values.h"

namespace nuvra::platform {

struct HttpReply {
  long status = 0;
  Headers headers;
  Bytes body;
};
// Called as bytes arrive: the chunk's length and the announced total, if any.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

}  // namespace nuvra::platform
