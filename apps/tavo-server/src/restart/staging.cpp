/*
 * Turns a release into a staged build that is ready to start, or into the reason why there is
 * none. check_update takes the download in memory, writes the program under a fresh name, then
 * verifies and runs that written file, and deletes it if either fails. refuse_failed goes along as
 * a callback, so the download can turn down a build that failed here before. proof_json and
 * read_proof are the two directions of the text form of a proof.
 */
#include "restart/staging.hpp"

#include <atomic>

#include "base/error.hpp"
#include "base/files.hpp"
#include "proto/json_read.hpp"
#include "proto/json_write.hpp"
#include "restart/probe.hpp"
#include "restart/release.hpp"
#include "base/text.hpp"
#include "security/sha256.hpp"

namespace tavo::restart {

namespace fs = std::filesystem;
namespace update = norv_net::update;
using norv_net::Err;
using norv_net::Result;
using norv_net::proto::JsonValue;

namespace {

// Two checks of one process never write the same file.
std::atomic<std::uint64_t> staged_count{0};

// The failed build a folder's marker or the failed file beside the program
// names: the same release is not installed and rolled back on every restart.
std::optional<std::string> refuse_failed(const UpdatePaths& paths, std::uint32_t build, std::string_view sha256) {
    // In a folder the failed file holds just a build number, so 64 bytes are enough; beside the
    // program it is the whole failed program. If it can't be read, nothing is refused.
    auto failed = norv_net::files::read(paths.failed, paths.build ? 64 : update::kProgramLimit,
                                        norv_net::files::Links::Refuse);
    if (!failed) return std::nullopt;
    std::string_view bytes = norv_net::text_of(*failed);
    // A folder's "12" with its line feed is trimmed and matches build 12. The copy beside the
    // program carries no number, so its hash is compared.
    bool same = paths.build ? norv_net::text::trim_white_space(bytes) == std::to_string(build)
                            : update::sha256_hex(*failed) == sha256;
    if (!same) return std::nullopt;
    return "build " + std::to_string(build) + " didn't start here before";
}

}  // namespace

void StagedBuild::discard() const {
    std::error_code ignored;
    fs::remove(paths.staged, ignored);
}

std::string proof_json(const update::ServerProof& proof) {
    norv_net::proto::JsonWriter w;
    w.begin_object();
    w.key("manifest");
    w.begin_array();
    // The manifest is written as numbers, "AB" as [65,66], so its exact bytes survive even where
    // they aren't valid text. Without the cast, a byte above 127 would turn into a huge number
    // where char is signed.
    for (char c : proof.manifest)
        w.u64(static_cast<unsigned char>(c));
    w.end_array();
    w.key("signature");
    w.string(proof.signature);
    w.end_object();
    return std::move(w).take();
}

Result<update::ServerProof> read_proof(std::string_view json) {
    auto value = norv_net::proto::read_json(json);
    if (!value) return Err{value.error()};
    const auto* object = std::get_if<JsonValue::Object>(&value->value);
    if (!object) return Err{std::string("the build file is not a JSON object")};
    update::ServerProof proof;
    bool manifest = false, signature = false;
    // Unknown members are skipped, but the two known ones must each occur exactly once. The
    // exchange sets the flag and tells whether it was set before.
    for (const auto& [key, member] : *object) {
        if (key == "manifest") {
            if (std::exchange(manifest, true)) return Err{std::string("duplicate field `manifest`")};
            const auto* bytes = std::get_if<JsonValue::Array>(&member.value);
            if (!bytes) return Err{std::string("`manifest` is not an array of bytes")};
            for (const auto& byte : *bytes) {
                const auto* n = std::get_if<std::uint64_t>(&byte.value);
                // The bound comes before the cast, which would otherwise cut 256 down to 0 and
                // change the signed bytes unnoticed.
                if (!n || *n > 255) return Err{std::string("`manifest` is not an array of bytes")};
                proof.manifest += static_cast<char>(*n);
            }
        } else if (key == "signature") {
            if (std::exchange(signature, true)) return Err{std::string("duplicate field `signature`")};
            const auto* text = std::get_if<std::string>(&member.value);
            if (!text) return Err{std::string("`signature` is not a string")};
            proof.signature = *text;
        }
    }
    if (!manifest) return Err{std::string("missing field `manifest`")};
    if (!signature) return Err{std::string("missing field `signature`")};
    return proof;
}

ReleaseSource release_source() {
    ReleaseSource source{release_base(), release_key(), {}};
    source.download.default_base = default_base();
    return source;
}

UpdateOutcome check_update(std::uint32_t current, const ReleaseSource& source) {
    auto none = [](std::string reason) { return UpdateOutcome{std::nullopt, std::move(reason)}; };
    if (!source.base) return none("updates are off (" + std::string(kUpdateVariable) + "=off)");
    auto paths = update_dir();
    if (!paths) return none(paths.error());
    // The first check of a process writes "tavo-server.new1", the second "tavo-server.new2".
    // started() deletes files with names of this form, so the two must stay in step.
    paths->staged = sibling(paths->program, "new" + std::to_string(++staged_count));

    update::DownloadSettings settings = source.download;
    // The callback refers to the local `paths`, so it must not be called after this function
    // returns.
    settings.refuse = [&](std::uint32_t build, std::string_view sha256) { return refuse_failed(*paths, build, sha256); };
    auto downloaded = update::download(settings, *source.base, source.key, current, kProgramName);
    if (std::holds_alternative<update::Latest>(downloaded))
        return none("build " + std::to_string(current) + " is the latest");
    if (const auto* error = std::get_if<std::string>(&downloaded)) return none("no update: " + *error);
    // The other two results, already the latest and an error text, have returned above, so this
    // get can't throw.
    auto& release = std::get<update::ReleaseDownload>(downloaded);

    std::error_code ec;
    const fs::path folder = paths->staged.parent_path();
    // create_directories answers false for a folder that already exists, so only the error code
    // decides.
    if (!folder.empty() && (fs::create_directories(folder, ec), ec))
        return none("no update: " + folder.string() + ": " + norv_net::os_error(ec.value()));
    // A program: it must run, so it is made executable.
    auto written = norv_net::files::replace(paths->staged, norv_net::bytes_of(release.program),
                                            norv_net::files::Mode::exactly(0755));
    if (!written) {
        return none("no update: couldn't write " + paths->staged.string() + ": " +
                    norv_net::os_error(written.error().code));
    }
    // The proof is moved out of the release here, so the checks below use the one in `staged`.
    StagedBuild staged{*paths, std::move(release.proof), release.build};

    Result<void> runs;
    // Checks the file as it lies on disk, not the downloaded bytes, and does so before the probe
    // executes it.
    auto verified = update::verify_manifest(staged.proof, source.key, current, kProgramName, staged.paths.staged);
    if (!verified) {
        runs = Err{verified.error()};
    } else if (*verified != staged.build) {
        runs = Err{std::string("unexpected staged build")};
    } else {
        runs = probe_build(staged.paths.staged);
    }
    if (!runs) {
        // Without this, each failed check would leave a whole program behind.
        staged.discard();
        return none("no update: build " + std::to_string(staged.build) + " won't run here: " + runs.error());
    }
    // The staged file now goes with the outcome: whoever holds it either uses the build or calls
    // discard, as an abandoned UpdateJob does.
    return UpdateOutcome{std::move(staged), {}};
}

}  // namespace tavo::restart
