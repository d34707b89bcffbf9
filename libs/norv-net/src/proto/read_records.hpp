#pragma once

// How the records and named values that travel in both directions are read:
// the same tables serve the ClientMsg and the ServerMsg readers.

#include "proto/read.hpp"
#include "proto/records.hpp"

namespace norv_net::proto {

template <>
struct Names<PedOrVehicle> {
    static constexpr std::string_view wire[] = {"vehicle", "ped"};
    static constexpr std::string_view debug[] = {"Vehicle", "Ped"};
};

template <>
struct Names<HandSlot> {
    static constexpr std::string_view wire[] = {"Left", "Right"};
    static constexpr std::string_view debug[] = {"Left", "Right"};
};

template <>
struct Names<ImpactKind> {
    static constexpr std::string_view wire[] = {"melee", "bullet", "vehicle", "push", "explosion", "other"};
    static constexpr std::string_view debug[] = {"Melee", "Bullet", "Vehicle", "Push", "Explosion", "Other"};
};

template <>
struct Names<ImpactTarget> {
    static constexpr std::string_view wire[] = {"player", "object"};
};
template <>
struct Desc<ImpactTarget::Player> {
    static constexpr std::string_view name = "Player";
    static constexpr bool newtype = true;
    static constexpr std::tuple fields{Field<&ImpactTarget::Player::id>{"id"}};
};
template <>
struct Desc<ImpactTarget::Object> {
    static constexpr std::string_view name = "Object";
    static constexpr bool newtype = true;
    static constexpr std::tuple fields{Field<&ImpactTarget::Object::id>{"id"}};
};

template <>
struct Desc<Impact> {
    static constexpr std::string_view name = "Impact", what = "struct Impact";
    static constexpr std::tuple fields{
        Field<&Impact::target>{"target"},
        Field<&Impact::kind>{"kind"},
        Field<&Impact::damage>{"damage"},
        Field<&Impact::weapon>{"weapon", Presence::Defaulted},
        Field<&Impact::bone>{"bone", Presence::Defaulted},
        Field<&Impact::at>{"at"},
        Field<&Impact::impulse>{"impulse", Presence::Defaulted},
        Field<&Impact::ragdoll>{"ragdoll", Presence::Defaulted},
    };
};

template <>
struct Desc<VehiclePaint> {
    static constexpr std::string_view name = "VehiclePaint", what = "struct VehiclePaint";
    static constexpr std::tuple fields{
        Field<&VehiclePaint::kit>{"kit"},
        Field<&VehiclePaint::slots>{"slots"},
    };
};

template <>
struct Desc<VehicleLooks> {
    static constexpr std::string_view name = "VehicleLooks", what = "struct VehicleLooks";
    static constexpr std::tuple fields{
        Field<&VehicleLooks::version>{"version"},
        Field<&VehicleLooks::model>{"model"},
        Field<&VehicleLooks::kit>{"kit"},
        Field<&VehicleLooks::preset>{"preset"},
        Field<&VehicleLooks::parts>{"parts", Presence::Defaulted},
        Field<&VehicleLooks::parts_complete>{"parts_complete", Presence::Defaulted},
        Field<&VehicleLooks::extras_mask>{"extras_mask", Presence::Defaulted},
        Field<&VehicleLooks::dirt_level>{"dirt_level", Presence::Defaulted},
    };
};

template <>
struct Desc<LookVariants> {
    static constexpr std::string_view name = "LookVariants", what = "struct LookVariants";
    static constexpr std::tuple fields{
        Field<&LookVariants::model>{"model"},
        Field<&LookVariants::pairs>{"pairs"},
        Field<&LookVariants::preset>{"preset", Presence::Defaulted},
        Field<&LookVariants::knocked_off>{.key = "knocked_off", .presence = Presence::Defaulted, .omit_empty = true},
    };
};

template <>
struct Desc<Prop> {
    static constexpr std::string_view name = "Prop", what = "struct Prop";
    static constexpr std::tuple fields{
        Field<&Prop::model>{"model"},
        Field<&Prop::bone>{"bone"},
        Field<&Prop::offset>{"offset", Presence::Absent},
        Field<&Prop::rotation>{"rotation", Presence::Absent},
    };
};

template <>
struct Desc<Pass> {
    static constexpr std::string_view name = "Pass", what = "struct Pass";
    static constexpr std::tuple fields{
        Field<&Pass::data>{"data"},
        Field<&Pass::signature>{"signature"},
    };
};

}  // namespace norv_net::proto
