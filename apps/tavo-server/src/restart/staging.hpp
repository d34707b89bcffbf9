#pragma once

// A downloaded release staged beside the program (or in the update folder),
// checked once more and probed, while the restart counts down.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "restart/paths.hpp"
#include "base/result.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

namespace tavo::restart {

// A downloaded, verified and probed program, waiting to be handed over to.
struct StagedBuild {
    UpdatePaths paths;  // `staged` is the numbered file that holds it
    norv_net::update::ServerProof proof;
    std::uint32_t build = 0;

    // For a build that is not handed over: its file goes.
    void discard() const;
};

// The update check's result: a build to hand over to, or why there is none.
struct UpdateOutcome {
    std::optional<StagedBuild> build;
    std::string reason;
};

// The build file's form of a proof: {"manifest":[bytes...],"signature":"..."}.
std::string proof_json(const norv_net::update::ServerProof& proof);
// Both keys once, nothing after the object.
norv_net::Result<norv_net::update::ServerProof> read_proof(std::string_view json);

// Where releases come from and the key that signs them.
struct ReleaseSource {
    std::optional<std::string> base;  // none: updates are off
    std::string key;
    norv_net::update::DownloadSettings download;
};
// This build's: TAVO_SERVER_UPDATE or the built-in base, and the built-in key.
ReleaseSource release_source();

// Downloads, stages and probes a release newer than `current`. Blocks: run it
// away from the run loop.
UpdateOutcome check_update(std::uint32_t current, const ReleaseSource& source);

}  // namespace tavo::restart
