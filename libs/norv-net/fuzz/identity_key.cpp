// The identity key file: any bytes are a key or a refusal, and a key read is
// the one its seed makes, in the one form this program writes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "security/identity.hpp"
#include "base/hex.hpp"

using namespace norv_net;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
    auto key = identity::parse(bytes);
    if (!key) {
        require(key.error().kind == NetError::Kind::Key);
        return 0;
    }
    require(key->document == Bytes(bytes.begin(), bytes.end()));
    auto again = identity::parse(key->document);
    require(again && *again == *key);

    // The 83-byte document of the same seed reads as the same pair.
    auto canonical = unhex("3051020101300506032b657004220420" + hex(key->seed) + "812100" +
                                identity::public_hex(*key));
    auto same = identity::parse(*canonical);
    require(same && same->seed == key->seed && same->public_key == key->public_key);

    std::string signature = identity::sign_hex(*key, bytes);
    require(identity::verify_hex(identity::public_hex(*key), bytes, signature));
    return 0;
}
