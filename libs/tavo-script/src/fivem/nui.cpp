/*
 * Checks the files of a resource's web page and adds them to its client files, with a metadata
 * file that names the page and says which assets are in base64. check_nui tests each path with
 * nui_asset, which in turn needs good segments and a known file type. All results are held aside
 * until the last check has passed, so a refusal leaves client_files unchanged.
 */
#include "fivem/nui.hpp"

#include <nettle/base64.h>

#include <array>
#include <set>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "proto/json_write.hpp"

namespace tavo::fivem {

namespace {

using norv_net::Err;
namespace text = norv_net::text;

constexpr std::size_t kMaxAssetPath = 240;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct Type {
    std::string_view extension;
    std::string_view mime;
};
// Also the list of allowed files, as nui_asset refuses a path whose extension is not here.
// Extensions must be lower case and without the dot, because mime_type compares them with lowered
// text. Keep the count equal to the entries: a larger one would add blank entries that match a
// path ending in ".".
constexpr std::array<Type, 23> kTypes{{
    {"html", kHtml},
    {"htm", kHtml},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

bool segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, whatever follows the first ".".
bool device_name(std::string_view segment) {
    // "aux.js" and "COM1.min.js" are refused by their stems "aux" and "com1", while "auxiliary.js"
    // and "com0.js" pass.
    std::string stem = text::lower_ascii(segment.substr(0, segment.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

bool good_segment(std::string_view segment) {
    // Refuses "." and ".." along with empty segments, so a path can't climb out of its folder,
    // start or end with "/", or hold "//".
    if (segment.empty() || segment.front() == '.' || segment.back() == '.') return false;
    for (char c : segment)
        if (!segment_char(c)) return false;
    return !device_name(segment);
}

std::string base64(std::string_view bytes) {
    // The raw length counts the padding but no closing NUL: 4 bytes give 8 characters.
    std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(reinterpret_cast<char*>(out.data()), bytes.size(),
                      reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return out;
}

bool is_metadata_name(std::string_view path) { return text::lower_ascii(path) == kNuiMetadataName; }

}  // namespace

std::optional<std::string_view> mime_type(std::string_view path) {
    // Only the last dot counts, so "app.min.js" is "js". For "a.b/c" the extension would be "b/c",
    // which matches no entry.
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension = text::lower_ascii(path.substr(dot + 1));
    for (const Type& type : kTypes)
        if (type.extension == extension) return type.mime;
    return std::nullopt;
}

bool nui_asset(std::string_view path) {
    if (path.empty() || path.size() > kMaxAssetPath) return false;
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        // Without a further slash the length is npos, which takes the rest of the path as the last
        // segment.
        if (!good_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return mime_type(path).has_value();
}

Result<void> check_nui(std::string_view page, const std::map<std::string, std::string>& assets,
                       std::map<std::string, std::string>& client_files) {
    // An unknown extension gives no type, which also differs from kHtml, so only html and htm
    // pages get through. A full web address fails on its ":", which is not a segment character.
    if (mime_type(page) != kHtml || !nui_asset(page)) return Err{std::string("NUI ui_page must be a local HTML file")};
    std::set<std::string> seen;
    bool has_page = false;
    for (const auto& [path, bytes] : assets) {
        // Paths are compared in lower case, so "A.png" and "a.png" clash. The count is taken after
        // the insert, so exactly kMaxNuiAssets assets are accepted.
        if (!nui_asset(path) || !seen.insert(text::lower_ascii(path)).second || seen.size() > kMaxNuiAssets)
            return Err{std::string("NUI contains an unsupported, duplicate or excessive asset path")};
        // Unlike the duplicate check, the page must match its asset in exact case.
        has_page = has_page || path == page;
    }
    if (!has_page) return Err{std::string("NUI page is missing from assets")};

    std::set<std::string> taken;
    for (const auto& [path, content] : client_files) {
        // Refused in any case of letters, or the metadata written at the end could replace a file
        // of the caller's.
        if (is_metadata_name(path)) return Err{std::string("reserved NUI metadata filename")};
        taken.insert(text::lower_ascii(path));
    }
    // Holds the assets in their final form until the size of every one has been counted.
    std::vector<std::pair<std::string, std::string>> stored;
    norv_net::proto::JsonWriter meta;
    meta.begin_object();
    meta.key("page");
    meta.string(page);
    meta.key("assets");
    meta.begin_object();
    std::size_t total = 0;
    for (const auto& [path, bytes] : assets) {
        if (taken.contains(text::lower_ascii(path))) return Err{std::string("a UI asset cannot also be a script")};
        // Text that is valid UTF-8 is stored as it is and the rest as base64; the flag in the
        // metadata tells a reader which form it has.
        bool binary = !text::is_utf8(bytes);
        std::string form = binary ? base64(bytes) : bytes;
        // Counts the stored form, not the raw bytes: 300 binary bytes add 400, plus the length of
        // the path.
        total += path.size() + form.size();
        if (total > kClientFilesBytes) return Err{std::string("NUI asset limit exceeded")};
        meta.key(path);
        meta.boolean(binary);
        stored.emplace_back(path, std::move(form));
    }
    meta.end_object();
    meta.end_object();
    for (auto& [path, form] : stored)
        client_files.insert_or_assign(std::move(path), std::move(form));
    client_files.insert_or_assign(std::string(kNuiMetadataName), std::move(meta).take());
    return {};
}

}  // namespace tavo::fivem
