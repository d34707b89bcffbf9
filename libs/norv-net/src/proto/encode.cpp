#include "proto/encode.hpp"

#include <optional>

namespace norv_net::proto {

namespace {

// The tag that a refusal names: the value of a leading "t" or "say" member,
// when it is a plain lower-case name of at most 48 bytes (empty included).
// Only the bytes within the limit are looked at, as if the writer had
// stopped there: a cut tag is named as far as it goes.
std::optional<std::string_view> refusal_tag(std::string_view seen) {
    std::string_view rest;
    if (seen.starts_with("{\"t\":\""))
        rest = seen.substr(6);
    else if (seen.starts_with("{\"say\":\""))
        rest = seen.substr(8);
    else
        return std::nullopt;
    std::string_view tag = rest.substr(0, rest.find('"'));
    if (tag.size() > 48) return std::nullopt;
    for (char c : tag)
        if (!(c >= 'a' && c <= 'z') && c != '_') return std::nullopt;
    return tag;
}

}  // namespace

NetResult<std::string> finish_encoding(JsonWriter&& w, std::size_t limit, std::string_view type_text) {
    if (w.failed()) return Err{NetError::message(w.error())};
    std::string text = std::move(w).take();
    if (text.size() <= limit) return text;
    std::string_view name = refusal_tag(std::string_view(text).substr(0, limit)).value_or(type_text);
    return Err{NetError::protocol("refusing " + std::string(name) + ": " + std::to_string(text.size()) +
                                  " bytes (limit " + std::to_string(limit) + ")")};
}

}  // namespace norv_net::proto
