/*
 * Compile-time tables tie JSON keys to C++ members, so generic code can walk a record without
 * hand-written parsing for it. A Desc holds a record's name and a tuple of Field entries, each
 * pairing a member pointer with a key. A Names holds the spellings of a set of values or
 * alternatives, and the alternatives that carry data have a Desc of their own. Density is the one
 * piece with run-time code: a Field names it to replace the usual handling of its member. There is
 * no mutable state, but a specialization must be visible before generic code is first instantiated
 * for its type.
 */
#pragma once

// The records and named values inside messages, described once: the same
// tables serve the ClientMsg and ServerMsg readers and the writers of
// records.cpp (proto/write_record.hpp).

#include "proto/read.hpp"
#include "proto/records.hpp"

namespace norv_net::proto {

template <>
struct Names<PedOrVehicle> {
    // Entry n here and entry n of debug name the same value, so both lists are edited together:
    // wire[0] "vehicle" goes with debug[0] "Vehicle". The wire spelling is part of the protocol,
    // while the debug one can change without touching it.
    static constexpr std::string_view wire[] = {"vehicle", "ped"};
    static constexpr std::string_view debug[] = {"Vehicle", "Ped"};
};

template <>
struct Names<HandSlot> {
    // The wire spelling is capitalised here, unlike in PedOrVehicle and ImpactKind. The two lists
    // are equal for that reason, and neither can be derived from the other by one lower-casing
    // rule for all types.
    static constexpr std::string_view wire[] = {"Left", "Right"};
    static constexpr std::string_view debug[] = {"Left", "Right"};
};

template <>
struct Names<ImpactKind> {
    // Six entries in each list, matched by position: index 4 is "explosion" here and "Explosion"
    // in debug. An entry inserted in one list alone would shift every later pair.
    static constexpr std::string_view wire[] = {"melee", "bullet", "vehicle", "push", "explosion", "other"};
    static constexpr std::string_view debug[] = {"Melee", "Bullet", "Vehicle", "Push", "Explosion", "Other"};
};

template <>
struct Names<ImpactTarget> {
    // There is no debug list because each alternative has its own Desc with a capitalised name:
    // "player" here, "Player" there.
    static constexpr std::string_view wire[] = {"player", "object"};
};
template <>
struct Desc<ImpactTarget::Player> {
    static constexpr std::string_view name = "Player";
    // A newtype wraps exactly one value, so this mark belongs with a tuple of one entry. The two
    // ImpactTarget alternatives are the only descriptions in this header that set it.
    static constexpr bool newtype = true;
    // std::tuple takes its element types from the initializers, so adding or removing a Field
    // needs no second edit to a type list.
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
    // name is the bare type name and what puts the sort of type before it, here "struct".
    // Alternatives also carry their parent in what, as in "struct variant ThingAction::Make".
    static constexpr std::string_view name = "Impact", what = "struct Impact";
    // The compiler checks the member pointer but not the key string. Renaming a C++ member
    // therefore leaves the wire format alone, while a mistyped key still compiles and changes the
    // format. Entries without a presence argument take whatever default Field declares.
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
    // The first four entries have no presence mark and the last four are Defaulted. The mark
    // belongs to the entry and not to the record, so a new field has to state its own.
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
    // knocked_off sets a third member of Field, so it uses designated initializers, which C++
    // requires in declaration order: key, presence, omit_default. Only this entry and
    // NetObject::auto_place set omit_default in this header.
    static constexpr std::tuple fields{
        Field<&LookVariants::model>{"model"},
        Field<&LookVariants::pairs>{"pairs"},
        Field<&LookVariants::preset>{"preset", Presence::Defaulted},
        Field<&LookVariants::knocked_off>{.key = "knocked_off", .presence = Presence::Defaulted, .omit_default = true},
    };
};

template <>
struct Desc<Prop> {
    static constexpr std::string_view name = "Prop", what = "struct Prop";
    // offset and rotation are marked Absent where the other records use Defaulted. No other entry
    // in this header has that mark, so keep the difference when copying lines between tables.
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

// The traffic and people densities: a number from 0 to 1, or null for none.
struct Density {
    // Writes out only on success: null clears it, 0.25 stores 0.25, and a value that unit_number
    // refuses leaves the old content in place and passes its error on.
    static Result<void> read(const JsonValue& v, std::optional<double>& out) {
        // Null is a valid value here, so it is taken out before unit_number, which then sees only
        // non-null values.
        if (std::holds_alternative<std::nullptr_t>(v.value)) {
            // Clearing is needed as well as returning, or a density already held in out would
            // survive an explicit null.
            out.reset();
            return {};
        }
        auto x = unit_number(v);
        if (!x) return Err{std::move(x).error()};
        out = *x;
        return {};
    }
    // The wrapper is spelled out so that a density of zero stays distinct from no density: the
    // first prints as Some(Density(...)) around the number, the second as None.
    static void debug(std::string& out, const std::optional<double>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(Density(";
        append_f64(out, *v);
        out += "))";
    }
};

template <>
struct Desc<PlayerInfo> {
    static constexpr std::string_view name = "PlayerInfo", what = "struct PlayerInfo";
    // fluxer is the only entry marked Defaulted; id, name and key have no mark.
    static constexpr std::tuple fields{
        Field<&PlayerInfo::id>{"id"},
        Field<&PlayerInfo::name>{"name"},
        Field<&PlayerInfo::key>{"key"},
        Field<&PlayerInfo::fluxer>{"fluxer", Presence::Defaulted},
    };
};

template <>
struct Desc<WeatherSegment> {
    static constexpr std::string_view name = "WeatherSegment", what = "struct WeatherSegment";
    // The two columns are only layout. The tuple runs row by row, so the order is epoch, revision,
    // from, to, start_ms, duration_ms, sample_ms.
    static constexpr std::tuple fields{
        Field<&WeatherSegment::epoch>{"epoch"},         Field<&WeatherSegment::revision>{"revision"},
        Field<&WeatherSegment::from>{"from"},           Field<&WeatherSegment::to>{"to"},
        Field<&WeatherSegment::start_ms>{"start_ms"},   Field<&WeatherSegment::duration_ms>{"duration_ms"},
        Field<&WeatherSegment::sample_ms>{"sample_ms"},
    };
};

template <>
struct Desc<World> {
    static constexpr std::string_view name = "World", what = "struct World";
    // traffic and people name Density as a second template argument because their type alone,
    // std::optional<double>, says nothing of the 0 to 1 range. The rule stays with these two
    // fields and does not spread to other optional doubles.
    static constexpr std::tuple fields{
        Field<&World::hour>{"hour"},
        Field<&World::minute>{"minute"},
        Field<&World::second>{"second"},
        Field<&World::ms_per_minute>{"ms_per_minute"},
        Field<&World::weather>{"weather"},
        Field<&World::ambient>{"ambient"},
        Field<&World::weather_segment>{"weather_segment", Presence::Defaulted},
        Field<&World::traffic, Density>{"traffic", Presence::Defaulted},
        Field<&World::people, Density>{"people", Presence::Defaulted},
    };
};

template <>
struct Desc<ResourceRef> {
    static constexpr std::string_view name = "ResourceRef", what = "struct ResourceRef";
    static constexpr std::tuple fields{Field<&ResourceRef::name>{"name"}, Field<&ResourceRef::hash>{"hash"}};
};

template <>
struct Desc<NetObject> {
    static constexpr std::string_view name = "NetObject", what = "struct NetObject";
    // Code that walks the tuple meets auto_place before id. The six entries from id to heading
    // have no presence mark, and everything from tag onward is Defaulted.
    static constexpr std::tuple fields{
        Field<&NetObject::auto_place>{.key = "auto_place", .presence = Presence::Defaulted, .omit_default = true},
        Field<&NetObject::id>{"id"},
        Field<&NetObject::owner>{"owner"},
        Field<&NetObject::kind>{"kind"},
        Field<&NetObject::model>{"model"},
        Field<&NetObject::pos>{"pos"},
        Field<&NetObject::heading>{"heading"},
        Field<&NetObject::tag>{"tag", Presence::Defaulted},
        Field<&NetObject::parked_source>{"parked_source", Presence::Defaulted},
        Field<&NetObject::street>{"street", Presence::Defaulted},
        Field<&NetObject::paint_epoch>{"paint_epoch", Presence::Defaulted},
        Field<&NetObject::paint>{"paint", Presence::Defaulted},
        Field<&NetObject::owner_epoch>{"owner_epoch", Presence::Defaulted},
        Field<&NetObject::looks>{"looks", Presence::Defaulted},
    };
};

template <>
struct Names<ThingPlace> {
    // As with ImpactTarget there is no debug list, but here each wire spelling equals the name in
    // the alternative's Desc, capital included.
    static constexpr std::string_view wire[] = {"Attached", "Loose"};
};
template <>
struct Desc<ThingPlace::Attached> {
    // The text in what says Place although the C++ type is ThingPlace. The record Place further
    // down is a separate type with its own Desc.
    static constexpr std::string_view name = "Attached", what = "struct variant Place::Attached";
    static constexpr std::tuple fields{Field<&ThingPlace::Attached::holder>{"holder"},
                                       Field<&ThingPlace::Attached::slot>{"slot"}};
};
template <>
struct Desc<ThingPlace::Loose> {
    static constexpr std::string_view name = "Loose", what = "struct variant Place::Loose";
    // The alternatives share no key: holder and slot belong to Attached, while pos, moving and seq
    // belong to Loose.
    static constexpr std::tuple fields{Field<&ThingPlace::Loose::pos>{"pos"},
                                       Field<&ThingPlace::Loose::moving>{"moving"},
                                       Field<&ThingPlace::Loose::seq>{"seq"}};
};

template <>
struct Desc<SmallThing> {
    static constexpr std::string_view name = "SmallThing", what = "struct SmallThing";
    static constexpr std::tuple fields{
        Field<&SmallThing::id>{"id"},
        Field<&SmallThing::rev>{"rev"},
        Field<&SmallThing::prop>{"prop"},
        Field<&SmallThing::place>{"place"},
    };
};

template <>
struct Desc<Bundle> {
    static constexpr std::string_view name = "Bundle", what = "struct Bundle";
    static constexpr std::tuple fields{
        Field<&Bundle::name>{"name"},
        Field<&Bundle::hash>{"hash"},
        Field<&Bundle::scripts>{"scripts"},
        Field<&Bundle::files>{"files"},
    };
};

template <>
struct Desc<ThingMotion> {
    static constexpr std::string_view name = "ThingMotion", what = "struct ThingMotion";
    // id and rev use the same keys as SmallThing, seq and pos the same as ThingPlace::Loose. The
    // tables are independent, so renaming a key in one does not rename it in the others.
    static constexpr std::tuple fields{
        Field<&ThingMotion::id>{"id"},
        Field<&ThingMotion::rev>{"rev"},
        Field<&ThingMotion::seq>{"seq"},
        Field<&ThingMotion::pos>{"pos"},
    };
};

// The area records refuse keys they do not define: a page is validated as
// a whole, and a key that no validation looks at has no place in it.
template <>
struct Desc<Place> {
    static constexpr std::string_view name = "Place", what = "struct Place";
    static constexpr bool deny_unknown = true;
    static constexpr std::tuple fields{
        Field<&Place::handle>{"handle"}, Field<&Place::generation>{"generation"}, Field<&Place::revision>{"revision"},
        Field<&Place::pos>{"pos"},       Field<&Place::radius>{"radius"},         Field<&Place::inside>{"inside"},
    };
};
template <>
struct Desc<Page> {
    static constexpr std::string_view name = "Page", what = "struct Page";
    // The flag is a separate constant in each Desc. Place sets its own above, and a further area
    // record would have to set it again.
    static constexpr bool deny_unknown = true;
    static constexpr std::tuple fields{
        Field<&Page::epoch>{"epoch"},
        Field<&Page::view>{"view"},
        Field<&Page::seq>{"seq"},
        Field<&Page::records>{"records"},
    };
};

template <>
struct Names<ThingAction> {
    // The Desc specializations below follow this order. A new action needs both a spelling here
    // and a Desc for its fields.
    static constexpr std::string_view wire[] = {"Make", "Stow", "Take", "Drop", "Rest"};
};
template <>
struct Desc<ThingAction::Make> {
    static constexpr std::string_view name = "Make", what = "struct variant ThingAction::Make";
    // Make is the only action without id and rev; the other four begin with that pair.
    static constexpr std::tuple fields{Field<&ThingAction::Make::prop>{"prop"},
                                       Field<&ThingAction::Make::slot>{"slot"}};
};
template <>
struct Desc<ThingAction::Stow> {
    static constexpr std::string_view name = "Stow", what = "struct variant ThingAction::Stow";
    static constexpr std::tuple fields{Field<&ThingAction::Stow::id>{"id"}, Field<&ThingAction::Stow::rev>{"rev"}};
};
template <>
struct Desc<ThingAction::Take> {
    static constexpr std::string_view name = "Take", what = "struct variant ThingAction::Take";
    static constexpr std::tuple fields{Field<&ThingAction::Take::id>{"id"}, Field<&ThingAction::Take::rev>{"rev"},
                                       Field<&ThingAction::Take::slot>{"slot"}};
};
template <>
struct Desc<ThingAction::Drop> {
    static constexpr std::string_view name = "Drop", what = "struct variant ThingAction::Drop";
    static constexpr std::tuple fields{Field<&ThingAction::Drop::id>{"id"}, Field<&ThingAction::Drop::rev>{"rev"},
                                       Field<&ThingAction::Drop::pos>{"pos"}};
};
template <>
struct Desc<ThingAction::Rest> {
    static constexpr std::string_view name = "Rest", what = "struct variant ThingAction::Rest";
    // Rest has the same keys as Drop, id, rev and pos, so the fields cannot tell the two apart and
    // only the action's name does.
    static constexpr std::tuple fields{Field<&ThingAction::Rest::id>{"id"}, Field<&ThingAction::Rest::rev>{"rev"},
                                       Field<&ThingAction::Rest::pos>{"pos"}};
};

}  // namespace norv_net::proto
