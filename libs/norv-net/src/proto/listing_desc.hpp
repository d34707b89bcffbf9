/*
 * Ties the members of Listed and ServerList to their keys at compile time, as specializations of
 * Desc for generic record code. Code that reads or writes these records must see this header
 * first, as a specialization has to be declared before its first use.
 */
#pragma once

// The list's entries described once: their reader, and a writer that gives
// an entry back as the list would (proto/write_record.hpp).

#include "proto/listing.hpp"
#include "proto/read.hpp"

namespace norv_net::proto {

template <>
struct Desc<Listed> {
    static constexpr std::string_view name = "Listed", what = "struct Listed";
    // Inherited members stand flat beside Listed's own; &Listed::name is still a pointer to a
    // member of ListingInfo.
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

}  // namespace norv_net::proto
