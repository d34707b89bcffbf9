#include "sync/executor.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace norv_net::sync {

bool running_in(const asio::any_io_executor& executor) {
    using Context = asio::io_context::executor_type;
    if (auto* e = executor.target<Context>()) return e->running_in_this_thread();
    if (auto* s = executor.target<asio::strand<Context>>()) return s->running_in_this_thread();
    if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
    return true;
}

}  // namespace norv_net::sync
