/*
 * Declares and reads the fight rig's options and parses the weapon and hold texts. Bad input comes
 * back as an error value whose text can be shown to the user.
 */
#include "bot_options.hpp"

namespace tavo {

using norv_net::Err;
using norv_net::Result;

void FightOptions::options(cli::Definition& command) {
    command.add(cli::flag("isolated_fight",
                          "Never use a shared host: loopback does not isolate peers. Spar deals real game damage. "
                          "Dedicated consenting local pair only; pin local game public key in TAVO_FIGHT_PEER"));
    // The two modes exclude each other, declared on this side only.
    command.add(cli::flag("spar", "")).conflicts_ids = {"echo_fight"};
    command.add(cli::flag("echo_fight", ""));
    command.add(cli::value("lag", "", {}, cli::ranged<std::uint16_t>(0, 1000)));
    command.add(cli::value("loss", "", {}, cli::ranged<std::uint8_t>(0, 100)));
}

Result<FightOptions> FightOptions::from_parsed(const cli::Matches& matches) {
    FightOptions fight;
    // Pairs each option id with the member it fills, so one loop reads all three flags. A flag
    // without a value is an error, while lag and loss may stay empty.
    for (auto [id, field] :
         {std::pair{"isolated_fight", &FightOptions::isolated_fight}, std::pair{"spar", &FightOptions::spar},
          std::pair{"echo_fight", &FightOptions::echo_fight}}) {
        auto flag = matches.get<bool>(id);
        if (!flag) return Err{"the following required argument was not provided: " + std::string(id)};
        fight.*field = *flag;
    }
    fight.lag = matches.get<std::uint16_t>("lag");
    fight.loss = matches.get<std::uint8_t>("loss");
    return fight;
}

Result<std::uint64_t> parse_hex_hash(std::string_view text) {
    // "0x0x1f" reads as 1f; an upper-case "0X" is not stripped and reaches the parser.
    while (text.starts_with("0x"))
        text.remove_prefix(2);
    return cli::parse_u64(text, 16);
}

Result<norv_net::proto::Prop> parse_hold(std::string_view text) {
    std::size_t colon = text.find(':');
    std::string_view model_text = text.substr(0, colon);
    // "0x1f:12" gives model 0x1f and bone 12; "1f" alone gives bone 0. An empty piece after the
    // colon is not defaulted.
    std::string_view bone_text = colon == std::string_view::npos ? "0" : text.substr(colon + 1);
    if (model_text.starts_with("0x") || model_text.starts_with("0X")) model_text.remove_prefix(2);
    auto model = cli::parse_u64(model_text, 16);
    if (!model) return Err{std::string("expected hex object model")};
    auto bone = cli::parse_u64(bone_text);
    // Checked before the cast to 16 bits, which would turn 65536 into bone 0.
    if (!bone || *bone > 65535) return Err{std::string("expected decimal bone")};
    norv_net::proto::Prop prop;
    prop.model = *model;
    prop.bone = static_cast<std::uint16_t>(*bone);
    if (!prop.is_valid()) return Err{std::string("use nonzero model and bone 0..4095")};
    return prop;
}

}  // namespace tavo
