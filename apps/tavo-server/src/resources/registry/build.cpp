/*
 * Turns a resource folder into a running Resource, or an error text. The manifest, native or
 * converted from FiveM, is settled first, then the client files are read and bundled under size
 * limits, and only then is a script host made, given its API and run through the server scripts.
 * The voice policy and the bundle reach the server after the last step that can fail. Until then
 * an Undo object stands ready to take back what the scripts queued or spawned.
 */
#include "resources/registry/build.hpp"

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "database/script/install.hpp"
#include "fivem/kvp.hpp"
#include "fivem/missing.hpp"
#include "fivem/nui.hpp"
#include "fivem/prelude.hpp"
#include "fivem/texts.hpp"
#include "proto/limits.hpp"
#include "proto/records.hpp"
#include "proto/server_msg.hpp"
#include "resources/fivem_files.hpp"
#include "resources/powers.hpp"
#include "resources/registry/fivem_convert.hpp"
#include "resources/registry/paths.hpp"
#include "resources/registry/store.hpp"
#include "server/resources.hpp"
#include "server/voice.hpp"

namespace tavo::registry {

namespace {

using norv_net::Err;
namespace server = norv_net::server;
using Files = std::map<std::string, std::string>;

// One ceiling used three times: by the running count in ClientFiles, by the separate count for a
// page's assets, and by make_bundle on the finished bundle.
constexpr std::size_t kLimit = fivem::kClientFilesBytes;

// Both figures are whole KiB rounded down, so 2047 bytes show as 1 KiB.
std::string too_many_kib(std::size_t bytes) {
    return "its client files come to " + std::to_string(bytes / 1024) + " KiB, more than " +
           std::to_string(kLimit / 1024) + " KiB";
}

// The client files with their running byte count, path and content bytes.
struct ClientFiles {
    Files files;
    // Covers only what `add` put in, as path length plus content length; entries written to
    // `files` directly are not in it, which is why make_bundle measures again.
    std::size_t bytes = 0;

    // A file read beneath the folder as UTF-8 text; one that would take the
    // count past the bundle's limit is not read further than that.
    Result<void> add(const ResourceFolder& folder, const std::string& path) {
        // A path added twice replaces its first copy, so that copy's share goes first: "a.lua"
        // with 100 bytes takes 105 off before the new read is counted.
        if (auto old = files.find(path); old != files.end()) bytes -= old->first.size() + old->second.size();
        // The comparison keeps the unsigned subtraction from wrapping. With a limit of 1000, 990
        // bytes counted and a 12-byte path, 1002 is past the limit and leaves 0, not a huge
        // number.
        std::size_t left = bytes + path.size() >= kLimit ? 0 : kLimit - bytes - path.size();
        auto read = read_text_within(folder, path, left);
        if (!read) {
            if (read.error().too_large) return Err{too_many_kib(bytes + path.size() + read.error().size)};
            return Err{std::move(read).error().text};
        }
        // The size is taken before the next line moves the text away.
        bytes += path.size() + read->size();
        files.insert_or_assign(path, std::move(read).value());
        return {};
    }
};

// The page first, then every other file entry, each read as raw bytes within what is left of the limit.
Result<Files> page_assets(const ResourceFolder& folder, const std::string& page,
                          const std::vector<std::string>& files) {
    // Pointers into the caller's strings, which outlive this call. The page is skipped when the
    // list names it too, so that repeat is no duplicate.
    std::vector<const std::string*> items{&page};
    for (const std::string& f : files)
        if (f != page) items.push_back(&f);
    Files assets;
    std::size_t remaining = kLimit;
    for (const std::string* path : items) {
        // Tested before each read, so an entry past the maximum is refused without touching its
        // file.
        if (assets.size() > fivem::kMaxNuiAssets - 1) return Err{std::string("too many NUI assets")};
        if (!fivem::nui_asset(*path)) return Err{"unsupported UI asset: " + shown_path(*path)};
        auto read = folder.read(*path, remaining);
        if (!read) {
            if (read.error().too_large) return Err{std::string("NUI resource exceeds bundle limit")};
            if (read.error().outside) return Err{std::string("UI asset outside resource or not a file")};
            return Err{std::move(read).error().text};
        }
        // Taken now because the content is moved into the map on the next line.
        std::size_t size = read->size();
        // Unlike ClientFiles::add, a path listed twice is an error here, since emplace leaves the
        // first entry in place.
        if (!assets.emplace(*path, std::move(read).value()).second) return Err{std::string("duplicate NUI asset")};
        // Can't wrap, as the read was held to `remaining`. Path lengths are not charged here.
        remaining -= size;
    }
    return assets;
}

// Steps 2 to 5: the voice policy and the client files.
struct ClientPart {
    std::optional<server::VoicePolicy> voice;
    Files files;
};

// An ok result with no policy means an ordinary resource. The name and the [voice] table must come
// together: either one without the other fails the build.
Result<std::optional<server::VoicePolicy>> voice_policy(const Manifest& manifest, const std::string& name) {
    if (name != "voice") {
        if (manifest.voice) return Err{std::string("[voice] is reserved for the voice resource")};
        return std::optional<server::VoicePolicy>();
    }
    if (!manifest.voice || manifest.client_scripts.empty())
        return Err{std::string("voice needs a [voice] policy and a client script")};
    const VoiceManifest& v = *manifest.voice;
    auto policy = server::voice::check_distances(v.whisper_m, v.normal_m, v.shout_m);
    if (!policy) return Err{std::string("voice distances must be ordered and between 1 and 120 m")};
    return policy;
}

Result<Manifest> native_manifest(const ResourceFolder& folder) {
    auto text = read_text(folder, kManifestName);
    if (!text) return Err{std::move(text).error()};
    auto manifest = Manifest::parse(*text);
    if (!manifest) return Err{"resource.toml: " + manifest.error()};
    return manifest;
}

// Steps 2 to 6; `fivem` is the conversion of a FiveM folder.
Result<ClientPart> client_part(const ResourceFolder& folder, const Manifest& manifest, const std::string& name,
                               const FivemManifest* fivem) {
    auto voice = voice_policy(manifest, name);
    if (!voice) return Err{std::move(voice).error()};
    // Checked before any client file is read, for plain files and client scripts alike.
    for (const auto* list : {&manifest.files, &manifest.client_scripts})
        for (const std::string& path : *list)
            if (is_marker_name(path)) return Err{std::string("reserved NUI metadata filename")};
    ClientFiles client;
    for (const std::string& path : manifest.client_scripts)
        if (auto added = client.add(folder, path); !added) return Err{std::move(added).error()};
    if (!manifest.ui_page) {
        for (const std::string& path : manifest.files)
            if (auto added = client.add(folder, path); !added) return Err{std::move(added).error()};
    } else {
        // The assets start from a full limit of their own, whatever the client scripts already
        // used; the bundle's total is checked later in make_bundle.
        auto assets = page_assets(folder, *manifest.ui_page, manifest.files);
        if (!assets) return Err{std::move(assets).error()};
        if (auto checked = fivem::check_nui(*manifest.ui_page, *assets, client.files); !checked)
            return Err{std::move(checked).error()};
    }
    if (fivem) {
        // A data file that is already among the client files is read again and replaces its entry,
        // counted once.
        for (const std::string& path : fivem->data_files)
            if (auto added = client.add(folder, path); !added) return Err{std::move(added).error()};
        fivem::SideMeta side = fivem::side_meta(fivem->directives, "client");
        auto meta = fivem_meta_json(side.exports, side.meta);
        if (!meta) return Err{std::move(meta).error()};
        // Written after the data files, so the generated metadata wins over an entry of the same
        // name.
        client.files.insert_or_assign(std::string(kFivemMetadataName), std::move(meta).value());
    }
    // The star opens only the Result; what goes on is the optional policy, empty for every
    // resource but "voice".
    return ClientPart{*voice, std::move(client.files)};
}

// Applies two separate limits, one to the bundle's own byte total and one to its encoded form, and
// passing the first doesn't imply the second.
Result<norv_net::proto::Bundle> make_bundle(const std::string& name, const Manifest& manifest, Files files) {
    auto bundle = norv_net::proto::Bundle::make(name, manifest.client_scripts, std::move(files));
    if (bundle.total_bytes() > kLimit) return Err{too_many_kib(bundle.total_bytes())};
    // Escapes can make text far longer on the wire than on disk (a control
    // byte becomes six), and a bundle past the frame limit reaches no game.
    auto encoded = norv_net::proto::encode_bundle(bundle, std::numeric_limits<std::size_t>::max());
    // The encoder was given no real bound, so an oversized bundle still comes back whole and its
    // size can be named below. The encoded form is only measured; the bundle itself is returned.
    if (!encoded) return Err{encoded.error().text};
    constexpr std::size_t kWire = norv_net::proto::FrameLimit::bundle;
    if (encoded->size() > kWire)
        return Err{"its client files come to " + std::to_string(encoded->size() / 1024) +
                   " KiB once encoded, more than " + std::to_string(kWire / 1024) + " KiB"};
    return bundle;
}

// What a failed build takes back: the items its scripts queued and the cars they spawned.
class Undo {
public:
    // Remembers the queue's length at this moment, so it must be made before any script code runs.
    // With 3 items queued before and 5 after, a failure cuts back to 3.
    Undo(const BuildContext& context, server::ScriptToken token)
        : context_(context), token_(std::move(token)), queued_(context.parts.outgoing->size()) {}
    ~Undo() {
        if (!armed_) return;
        context_.parts.outgoing->truncate(queued_);
        server::release_held_cars(context_.parts.handle, token_);
    }
    void keep() { armed_ = false; }

private:
    // A reference, so the context must outlive this object.
    const BuildContext& context_;
    server::ScriptToken token_;
    std::size_t queued_;
    bool armed_ = true;
};

}  // namespace

// Refuses at the largest value instead of wrapping, which would hand out used numbers again. A
// number taken by a build that fails later is not given back.
Result<std::uint64_t> Generations::next() {
    if (last_ == std::numeric_limits<std::uint64_t>::max()) return Err{std::string("generation exhausted")};
    return ++last_;
}

Result<Resource> build_resource(const std::filesystem::path& folder, const std::string& name,
                                const BuildContext& context) {
    std::optional<FivemManifest> fivem;
    // A folder with a FiveM manifest takes this path and never has its resource.toml parsed.
    if (auto kind = manifest_kind(folder)) {
        auto converted = convert_fivem(folder, *kind);
        if (!converted) return Err{std::move(converted).error()};
        fivem = std::move(converted).value();
    }
    auto opened = ResourceFolder::open(folder);
    if (!opened) return Err{"resource.toml: " + opened.error()};
    const ResourceFolder& dir = *opened;
    // Copies the converted manifest, because `fivem` is still needed below for its directives,
    // data files and warnings.
    auto manifest = fivem ? Result<Manifest>(fivem->manifest) : native_manifest(dir);
    if (!manifest) return Err{std::move(manifest).error()};

    // Client files and bundle come before the script host, so a bad or oversized client file fails
    // the build before any server script has run.
    auto client = client_part(dir, *manifest, name, fivem ? &*fivem : nullptr);
    if (!client) return Err{std::move(client).error()};
    // Moves only the files out of `client`; its voice policy is used at the end.
    auto bundle = make_bundle(name, *manifest, std::move(client->files));
    if (!bundle) return Err{std::move(bundle).error()};

    auto host = script::ScriptHost::make(name, script::kScriptLimits, context.log, *context.clock);
    if (!host) return Err{std::move(host).error()};
    auto generation = context.generations->next();
    if (!generation) return Err{std::move(generation).error()};

    // One token shared by the undo, the API registration and the finished resource, so cars held
    // under it can be released if the build fails.
    server::ScriptToken token = std::make_shared<int>(0);
    Undo undo(context, token);
    std::optional<db::ResourceDb> database;
    // A copy, so the families set below belong to this build and leave the context alone. They
    // capture locals by reference and must not be called after this function returns.
    resources::OtherFamilies families = context.families;
    if (context.database)
        families.db = [&](script::ScriptHost& h) -> Result<void> {
            auto installed = db::install_api(*context.database, h);
            if (!installed) return Err{std::move(installed).error()};
            // Kept in the outer local so that it outlasts the installer and can move into the
            // finished resource.
            database.emplace(std::move(installed).value());
            return {};
        };
    families.store = [&](script::ScriptHost& h) { return register_store(h, folder / "store.json"); };
    // Dereferences `fivem`, so it may run only for a converted folder; the kind in `build` below
    // tells the registration which one this is. The embedded mysql chunk comes last, once the
    // file, key-value and prelude functions are in place.
    families.fivem = [&](script::ScriptHost& h) -> Result<void> {
        if (auto files = resources::fivem_files(folder)(h); !files) return files;
        if (auto kept = fivem::register_kvp(h, folder / "kvp.json"); !kept) return kept;
        if (auto prelude = fivem::install_fivem_prelude(h, fivem::side_meta(fivem->directives, "server")); !prelude)
            return prelude;
        return h.run_chunk(fivem::embedded_text("mysql.lua"), "mysql");
    };
    families.weapons = [&](script::ScriptHost& h) -> Result<void> {
        // Read only when this family is installed, so a missing weapons.txt fails just those
        // builds.
        auto list = read_text(dir, "weapons.txt");
        if (!list) return Err{std::move(list).error()};
        return resources::weapon_list(std::move(list).value())(h);
    };
    resources::ResourceBuild build{name, fivem ? resources::ManifestKind::fivem : resources::ManifestKind::toml, token};
    // Has to precede the server scripts, which may call these functions as soon as they load.
    if (auto api = resources::register_server_api(*host, context.parts, build, families); !api)
        return Err{std::move(api).error()};

    std::vector<std::string> sources;
    // Each script is read just before it runs, in manifest order. If the third can't be read, the
    // first two have already run, and `undo` takes back what they queued and spawned.
    for (const std::string& path : manifest->server_scripts) {
        auto source = read_text(dir, path);
        if (!source) return Err{std::move(source).error()};
        auto ran = fivem ? host->run_fivem_script(*source, path) : host->run_chunk(*source, path);
        if (!ran) return Err{shown_path(path) + ": " + ran.error()};
        // Kept for the missing-name search below, and moved only after the run has used the text.
        if (fivem) sources.push_back(std::move(source).value());
    }
    if (fivem) {
        for (const std::string& warning : fivem->warnings) context.log("[" + name + "] " + warning);
        std::string missing;
        // Joins the names as "a, b". Missing names are only logged and don't fail the build.
        for (const std::string& missing_name : fivem::missing_names(*host, sources))
            missing += (missing.empty() ? "" : ", ") + missing_name;
        if (!missing.empty())
            context.log("[" + name + "] its server scripts use what tavo doesn't have: " + missing);
    }

    // From here on no step returns an error, so server state that `undo` doesn't restore is
    // changed only now.
    if (client->voice) server::set_voice_policy(context.parts.handle, client->voice);
    // Worked out before the manifest is moved into the result. A resource with plain files but no
    // page or client script sends no bundle, though its files still had to pass the limits.
    bool sent = manifest->ui_page || !manifest->client_scripts.empty();
    if (sent) server::set_bundle(context.parts.handle, std::move(bundle).value());
    // Disarms the undo, so the queued items and spawned cars stay with the finished resource.
    undo.keep();
    return Resource{name,        std::move(manifest).value(), std::move(host).value(), std::move(database),
                    *generation, context.parts.handle,        std::move(token),        sent};
}

}  // namespace tavo::registry
