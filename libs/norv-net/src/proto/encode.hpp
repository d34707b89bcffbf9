#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/json_write.hpp"

namespace norv_net::proto {

// The end of every encoder: the writer's text when it fits the limit, its
// fault as Message, or the Protocol refusal naming the message's tag (read
// back from the text's opening "t" or "say" member) or else `type_text`.
NetResult<std::string> finish_encoding(JsonWriter&& w, std::size_t limit, std::string_view type_text);

}  // namespace norv_net::proto
