/*
 * Follows an update manifest from raw JSON text to a verdict on a program file. The first tests
 * give literals to the hash function and the two JSON readers. The fixture then writes a small
 * program into a temporary directory, signs manifest texts with a key generated for each test, and
 * hands both to verify_manifest, which wants a valid signature, a build above the current one and
 * a matching hash. The tables compare error texts word for word, so rewording a message fails a
 * test.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "security/identity.hpp"
#include "temp_dir.hpp"
#include "security/sha256.hpp"

namespace norv_net::update {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(bytes_of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReadManifest, KnownKeysOnceUnknownOnesIgnored) {
    // The range ends at 4294967295; one more is refused, not wrapped to 0. A `build` nested inside
    // an unknown key does not count as a duplicate, and 193.0 and "193" are refused although both
    // could be converted.
    struct Case {
        std::string json;
        std::string result;  // "build N" or the error
    } cases[] = {
        {R"({"build":193,"sha256":"x"})", "build 193"},
        {R"( {"sha256":"", "other":[1,{"build":1}], "build":4294967295} )", "build 4294967295"},
        {R"({"build":193,"sha256":"x","build":193})", "duplicate field `build`"},
        {R"({"build":193,"sha256":"x","sha256":"x"})", "duplicate field `sha256`"},
        {R"({"sha256":"x"})", "missing field `build`"},
        {R"({"build":193})", "missing field `sha256`"},
        {R"({"build":4294967296,"sha256":"x"})", "`build` is not an unsigned 32-bit number"},
        {R"({"build":-1,"sha256":"x"})", "`build` is not an unsigned 32-bit number"},
        {R"({"build":193.0,"sha256":"x"})", "`build` is not an unsigned 32-bit number"},
        {R"({"build":"193","sha256":"x"})", "`build` is not an unsigned 32-bit number"},
        {R"({"build":193,"sha256":null})", "`sha256` is not a string"},
        {R"([193])", "the manifest is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = read_manifest(c.json);
        EXPECT_EQ(read ? "build " + std::to_string(read->build) : read.error(), c.result);
    }
    // What the JSON reader refuses comes with its own text.
    EXPECT_FALSE(read_manifest(R"({"build":193,"sha256":"x"} x)"));
    EXPECT_FALSE(read_manifest(R"({"build":193,"sha256":"x")"));
}

TEST(ReadServers, TheTableOfProgramHashes) {
    // Unlike the manifest's own fields, a repeated program name is no error: the later "a" wins,
    // giving "3". A `build` of the wrong type passes, since this reader skips it.
    auto table = read_servers(R"({"servers":{"a":"1","b":"2","a":"3"},"build":"not read here"})");
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
    // An absent `servers` gives an empty table, not an error.
    EXPECT_TRUE(read_servers(R"({"build":1})")->empty());
    EXPECT_EQ(read_servers(R"({"servers":{},"servers":{}})").error(), "duplicate field `servers`");
    EXPECT_EQ(read_servers(R"({"servers":"a"})").error(), "`servers` is not an object");
    EXPECT_EQ(read_servers(R"({"servers":{"a":1}})").error(), "`servers`.`a` is not a string");
}

class Verify : public ::testing::Test {
protected:
    Verify() : key(*identity::generate()) { write_text(program, "the program"); }

    // The signature covers the exact bytes of the text, so even a blank added later, which JSON
    // would allow, invalidates it.
    ServerProof proof_of(std::string manifest) const { return {manifest, identity::sign_hex(key, bytes_of(manifest))}; }
    std::string manifest(std::uint32_t build, const std::string& hash) const {
        return R"({"build":)" + std::to_string(build) + R"(,"sha256":"","servers":{"tavo-server":")" + hash + "\"}}";
    }

    // Members are initialized in declaration order: `dir` must stay above `program`, whose path is
    // built from it.
    TempDir dir;
    std::filesystem::path program = dir.path() / "tavo-server";
    IdentityKey key;
};

TEST_F(Verify, AProgramOnDiskAgainstItsSignedManifest) {
    const std::string hash = sha256_hex(bytes_of("the program"));
    std::string upper = hash;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string off_by_one = hash;
    // Changes one digit to a different one and keeps 64 hex digits, so the case fails on the
    // comparison and not on the hash's form.
    off_by_one[0] = off_by_one[0] == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        ServerProof proof;
        std::string result;
    } cases[] = {
        {"good", proof_of(manifest(193, hash)), "193"},
        {"an upper-case hash", proof_of(manifest(193, upper)), "193"},
        {"a signature with blanks around it", {manifest(193, hash), " " + proof_of(manifest(193, hash)).signature + "\n"},
         "193"},
        {"the same build", proof_of(manifest(192, hash)), "not a newer signed build"},
        {"another hash", proof_of(manifest(193, off_by_one)), "tavo-server does not match its signed hash"},
        {"a hash of 63 digits", proof_of(manifest(193, hash.substr(1))), "build 193 has no tavo-server signed hash"},
        {"a hash that is not hex", proof_of(manifest(193, "g" + hash.substr(1))),
         "build 193 has no tavo-server signed hash"},
        {"no servers", proof_of(R"({"build":193,"sha256":""})"), "build 193 has no tavo-server signed hash"},
        {"servers not an object", proof_of(R"({"build":193,"sha256":"","servers":1})"), "`servers` is not an object"},
        {"one blank added after signing", {manifest(193, hash) + " ", proof_of(manifest(193, hash)).signature},
         "the update is not signed with the release key"},
        {"signed bytes that are no manifest", proof_of(R"({"build":193})"),
         "the update's manifest: missing field `sha256`"},
    };
    // The current build is 192 throughout, so 193 is accepted and a signed 192 is refused. A
    // malformed hash is reported like an absent one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_manifest(c.proof, identity::public_hex(key), 192, "tavo-server", program);
        EXPECT_EQ(verified ? std::to_string(*verified) : verified.error(), c.result);
    }
    // A file that cannot be opened yields the system's error text, not a hash mismatch.
    auto missing = verify_manifest(proof_of(manifest(193, hash)), identity::public_hex(key), 192, "tavo-server",
                                   dir.path() / "none");
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(Verify, AProgramOver128MiBDoesNotMatch) {
    // Grows the file to one byte past the limit, the smallest size that must be refused.
    std::filesystem::resize_file(program, kProgramLimit + 1);
    // Refused for its size before its bytes are read: any hash will do.
    auto proof = proof_of(manifest(193, sha256_hex(bytes_of("x"))));
    EXPECT_EQ(verify_manifest(proof, identity::public_hex(key), 192, "tavo-server", program).error(),
              "tavo-server does not match its signed hash");
}

}  // namespace
}  // namespace norv_net::update
