#pragma once

// Whether the caller runs where an object that belongs to one executor may be
// touched.

#include <asio/any_io_executor.hpp>
#include <typeinfo>

namespace norv_net::sync {

// True inside the executor's strand, or on a thread that runs its io_context.
// An executor of another kind can't tell, and counts as true.
bool running_in(const asio::any_io_executor& executor);

// The executor inside `executor` when it is a T, else null. Asio's own
// target() casts without looking at the type.
template <class T>
const T* target_of(const asio::any_io_executor& executor) {
    return executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

}  // namespace norv_net::sync
