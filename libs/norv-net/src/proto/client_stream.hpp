#pragma once

// The client's end of a message stream: reader tasks for what a game server or an introducer sends, on the
// receive side of a stream (a QUIC stream's receive half in the program).

#include <asio/any_io_executor.hpp>
#include <memory>

#include "proto/reader.hpp"
#include "proto/say.hpp"
#include "proto/server_msg.hpp"
#include "proto/stream.hpp"

namespace norv_net::proto {

// The test client's reader of its game stream.
std::unique_ptr<MessageQueue<ServerMsg>> spawn_reader(const asio::any_io_executor& executor,
                                                      std::unique_ptr<RecvStream> stream);
// The introducer client's reader of its introducer stream.
std::unique_ptr<MessageQueue<Say>> spawn_say_reader(const asio::any_io_executor& executor,
                                                    std::unique_ptr<RecvStream> stream);

}  // namespace norv_net::proto
