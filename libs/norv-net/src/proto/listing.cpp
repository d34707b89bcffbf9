#include "proto/listing.hpp"

#include <algorithm>

#include "proto/read.hpp"

namespace norv_net::proto {

template <>
struct Desc<Listed> {
    static constexpr std::string_view name = "Listed", what = "struct Listed";
    static constexpr std::tuple fields{
        Field<&Listed::key>{"key"},
        Field<&Listed::join>{"join"},
        Field<&Listed::seen>{"seen"},
        Field<&Listed::name>{"name"},
        Field<&Listed::description>{"description", Presence::Defaulted},
        Field<&Listed::tags>{"tags", Presence::Defaulted},
        Field<&Listed::address>{"address", Presence::Absent},
        Field<&Listed::port>{"port"},
        Field<&Listed::players>{"players", Presence::Defaulted},
        Field<&Listed::player_count>{"player_count", Presence::Absent},
        Field<&Listed::max_players>{"max_players"},
        Field<&Listed::fingerprint>{"fingerprint"},
        Field<&Listed::version>{"version"},
    };
};

template <>
struct Desc<ServerList> {
    static constexpr std::string_view name = "ServerList", what = "struct ServerList";
    static constexpr std::tuple fields{Field<&ServerList::servers>{"servers"}};
};

std::uint32_t advertised_count(std::size_t names, std::optional<std::uint32_t> player_count,
                               std::uint32_t max_players) {
    std::uint64_t count = names;
    if (player_count) count = std::max<std::uint64_t>(count, std::min(*player_count, max_players));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, max_players));
}

Result<Listed> parse_listed(std::string_view text) { return read_record_text<Listed>(text); }

Result<ServerList> parse_server_list(std::string_view text) { return read_record_text<ServerList>(text); }

}  // namespace norv_net::proto
