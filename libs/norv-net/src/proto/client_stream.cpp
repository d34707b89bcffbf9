/*
 * Binds the generic reader task to two message types: each function gives its stream away and
 * supplies the parser for its type, so both kinds of stream share one reading path.
 */
#include "proto/client_stream.hpp"

#include "proto/read_say.hpp"
#include "proto/read_server_msg.hpp"

namespace norv_net::proto {

std::unique_ptr<MessageQueue<ServerMsg>> spawn_reader(const asio::any_io_executor& executor,
                                                      std::unique_ptr<RecvStream> stream) {
    return spawn_reader<ServerMsg>(executor, std::move(stream), read_server_msg);
}

std::unique_ptr<MessageQueue<Say>> spawn_say_reader(const asio::any_io_executor& executor,
                                                    std::unique_ptr<RecvStream> stream) {
    return spawn_reader<Say>(executor, std::move(stream), read_say);
}

}  // namespace norv_net::proto
