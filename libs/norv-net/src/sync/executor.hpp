#pragma once

// Whether the caller runs where an object that belongs to one executor may be
// touched.

#include <asio/any_io_executor.hpp>

namespace norv_net::sync {

// True inside the executor's strand, or on a thread that runs its io_context.
// An executor of another kind can't tell, and counts as true.
bool running_in(const asio::any_io_executor& executor);

}  // namespace norv_net::sync
