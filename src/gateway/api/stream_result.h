// What the event and text streams share: their request sent under the
// stream's cancel, what they resolve with ({"status","headers"[,"body"],
// "cancelled"}), and the outcome of a send or a read that failed (a cancel
// is a result, anything else its command error).
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_API
#error "gateway/api/stream_result.h is private to nuvra_gateway_api"
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "base/http/http_client.h"
#include "framework/command_error.h"
#include "framework/json.h"
#include "gateway/api/api_headers.h"
#include "gateway/api/api_request.h"
#include "runtime/cancel.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::gateway::api {

using StreamOutcome = Expected<fw::Json, fw::CommandError>;

// The answer's head is in; its body is still to be read.
struct StreamAnswer {
  http::Response response;
  std::uint16_t status;
  HeaderMap kept;  // the headers the page sees
};

// The token outlives the task.
rt::Task<Expected<StreamAnswer, http::RequestError>> send_stream_request(ApiRequest req, const rt::CancelToken& cancel);

fw::Json stream_result(std::uint16_t status, const HeaderMap& headers, bool cancelled,
                       const std::optional<std::string>& body = std::nullopt);

// A send that failed before any answer (status 0, no headers), or a read of
// the answer with `status` and `headers`.
StreamOutcome stream_failure(const http::RequestError& error, std::uint16_t status = 0, const HeaderMap& headers = {});

}  // namespace nuvra::gateway::api
