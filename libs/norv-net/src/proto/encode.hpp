#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/json_write.hpp"

namespace norv_net::proto {

// The end of every encoder: the writer's text when it fits the limit, its
// fault as Message, or the Protocol refusal naming the message's tag (read
// back from the text's opening "t" or "say" member) or else `type_text`.
NetResult<std::string> finish_encoding(JsonWriter&& w, std::size_t limit, std::string_view type_text);

// An optional member that is left out when absent.
void member_if(JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& v);
void member_if(JsonWriter& w, std::string_view key, const std::optional<std::uint64_t>& v);
void member_if(JsonWriter& w, std::string_view key, const std::optional<bool>& v);
// An optional member that is always written, null when absent.
void member_or_null(JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& v);
// The "args" of an event.
void args_member(JsonWriter& w, const std::vector<JsonValue>& args);

}  // namespace norv_net::proto
