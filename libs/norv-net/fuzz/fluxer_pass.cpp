// Fluxer passes: the pass data is signed here with an issuer key the check
// trusts, so that inputs get past the signature to everything behind it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "security/identity.hpp"
#include "server/records/fluxer.hpp"

using namespace norv_net;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// RFC 8032, section 7.1, test 1: the issuer the seed passes name.
const IdentityKey& issuer() {
    static const IdentityKey key = *identity::parse(
        *unhex("3051020101300506032b657004220420"
                    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
                    "812100"
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    bool spoil = in.ConsumeBool();
    std::uint64_t shift = in.ConsumeIntegralInRange<std::uint64_t>(0, 1000);
    std::string text = in.ConsumeRemainingBytesAsString();

    static const std::vector<std::string> configured{identity::public_hex(issuer())};
    static const std::vector<std::string> trusted = fluxer::trusted_keys(configured);
    std::string signature = identity::sign_hex(issuer(), bytes_of(text));
    if (spoil) signature[0] = signature[0] == '0' ? '1' : '0';
    proto::Pass pass{text, signature};

    auto data_read = fluxer::parse_pass_data(text);
    std::string player = data_read ? data_read->key : std::string(64, '0');
    std::uint64_t now = data_read ? data_read->issued + shift : shift;
    auto checked = fluxer::check_pass(pass, player, trusted, now);
    if (!checked) return 0;

    // Taken: only a readable version 1 pass of the trusted issuer, for this
    // player, in time and signed over exactly these bytes.
    require(!spoil && data_read && *checked == *data_read && checked->v == 1);
    require(text.size() <= fluxer::kMaxDataBytes && now < checked->expires);
    require(fluxer::check_pass(pass, player + "0", trusted, now).error() == fluxer::PassFailure::OtherKey);
    return 0;
}
