/*
 * Unwraps the type-erased executor by trying three concrete types in turn; a strand over a bare
 * io_context executor and one over any_io_executor are different types, so each needs its own
 * test.
 */
#include "sync/executor.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace norv_net::sync {

bool running_in(const asio::any_io_executor& executor) {
    using Context = asio::io_context::executor_type;
    if (auto* e = target_of<Context>(executor)) return e->running_in_this_thread();
    if (auto* s = target_of<asio::strand<Context>>(executor)) return s->running_in_this_thread();
    if (auto* s = target_of<asio::strand<asio::any_io_executor>>(executor)) return s->running_in_this_thread();
    return true;
}

}  // namespace norv_net::sync
