# Run as a script at build time: turns the files under SOURCE_DIR into OUTPUT,
# a .cpp with the table of default resources and their known text hashes.
# The table keeps this order, the order the installer examines, writes and
# reports the files in; a file here that the order leaves out stops the build,
# so that none is dropped without a word. Names beginning with "." (a
# placeholder) are not resources: the installer keeps its own state in them.
cmake_minimum_required(VERSION 3.25)

set(order
  voice/resource.toml voice/server.luau voice/client.luau voice/ui/index.html voice/ui/voicemap.css
  voice/ui/voicemap.js voice/ui/voicelist.css voice/ui/voicelist.js
  weapons/resource.toml weapons/server.luau weapons/client.luau weapons/weapons.txt
  car/resource.toml car/server.luau
  car-tools/resource.toml car-tools/server.luau car-tools/client.luau
  chat/resource.toml chat/server.luau chat/client.luau chat/ui/index.html chat/ui/menu.css chat/ui/chat.css
  chat/ui/chat.js
  peds/resource.toml peds/server.luau peds/menu.luau peds/client.luau peds/peds.txt peds/vehicles.txt
  peds/ui/index.html peds/ui/menu.css peds/ui/menu.js
  roster/resource.toml roster/client.luau roster/ui/index.html roster/ui/roster.css roster/ui/roster.js
  roster/ui/coast.svg
  bug/resource.toml bug/server.luau
  moderation/resource.toml moderation/client.luau moderation/server.luau
  crash/resource.toml crash/server.luau
  flight/resource.toml flight/server.luau
  god/resource.toml god/server.luau god/client.luau
  playerblips/resource.toml playerblips/client.luau
  race/resource.toml race/races.luau race/server.luau race/client.luau
  save/resource.toml save/server.luau save/client.luau
  stats/resource.toml stats/server.luau
  traffic/resource.toml traffic/server.luau
  waypoint/resource.toml waypoint/server.luau waypoint/client.luau
  world/resource.toml world/server.luau
  README.md)

file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(FILTER found EXCLUDE REGEX "(^|/)\\.")
foreach(path ${found})
  if(NOT path IN_LIST order)
    message(FATAL_ERROR "${SOURCE_DIR}/${path}: not a default resource file (add it to the order in ${CMAKE_CURRENT_LIST_FILE})")
  endif()
endforeach()

set(arrays "")
set(entries "")
set(known "")
set(n 0)
foreach(path ${order})
  if(NOT path IN_LIST found)
    continue()
  endif()
  set(file ${SOURCE_DIR}/${path})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # The text hash drops each CR before an LF. CMake reads text without any
  # CR at all, so the bytes go through perl (part of every Debian) instead.
  execute_process(COMMAND perl -0777 -pe "s/\\r\\n/\\n/g" ${file} COMMAND sha256sum
                  OUTPUT_VARIABLE hash RESULT_VARIABLE failed)
  string(SUBSTRING "${hash}" 0 64 hash)
  if(failed OR NOT hash MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${file}: no text hash (perl and sha256sum are needed)")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char k${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${path}\", {reinterpret_cast<const char*>(k${n}), ${size}}},\n")
  string(APPEND known "${path} ${hash}\\r\\n")
  math(EXPR n "${n} + 1")
endforeach()

if(n EQUAL 0)
  set(table "std::span<const BundledFile> default_files() { return {}; }\n")
else()
  set(table "std::span<const BundledFile> default_files() {\n  static const BundledFile table[] = {\n${entries}  };\n  return table;\n}\n")
endif()

file(WRITE ${OUTPUT}.tmp "// Made at build time from data/default-resources; edit the files there.
#include \"bundled/table.hpp\"

namespace tavo::bundled {

namespace {

${arrays}
}  // namespace

${table}
std::string_view known_hashes() { return \"${known}\"; }

}  // namespace tavo::bundled
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
