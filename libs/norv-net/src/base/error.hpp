#pragma once

#include <string>

#include "base/result.hpp"

namespace norv_net {

// The error of the network library: a kind and one text, shown by to_string().
struct NetError {
    enum class Kind { Io, Socket, Tls, Key, Protocol, Refused, Message };

    Kind kind;
    std::string text;

    static NetError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static NetError socket(std::string t) { return {Kind::Socket, std::move(t)}; }
    static NetError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
    static NetError key(std::string t) { return {Kind::Key, std::move(t)}; }
    static NetError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
    static NetError refused(std::string t) { return {Kind::Refused, std::move(t)}; }
    static NetError message(std::string t) { return {Kind::Message, std::move(t)}; }

    std::string to_string() const;
    bool operator==(const NetError&) const = default;
};

// The system's text for an errno value, as file and socket failures show it.
std::string os_error(int err);

template <class T>
using NetResult = Result<T, NetError>;

}  // namespace norv_net
