// Errors are values: every fallible operation returns Expected<T, E>.
#pragma once

#include <tl/expected.hpp>

namespace nuvra {

template <class T, class E>
using Expected = tl::expected<T, E>;
using tl::make_unexpected;
using tl::unexpected;

}  // namespace nuvra
