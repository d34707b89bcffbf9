# Run as a script at build time: turns the Lua texts under SOURCE_DIR into
# OUTPUT, a .cpp whose fivem::embedded_text finds each by its file name.
cmake_minimum_required(VERSION 3.25)

file(GLOB found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.lua)
list(SORT found)
set(arrays "")
set(entries "")
set(n 0)
foreach(path ${found})
  file(READ ${SOURCE_DIR}/${path} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char k${n}[] = {${bytes}0};\n")
  string(APPEND entries "    if (file == \"${path}\") return {reinterpret_cast<const char*>(k${n}), ${size}};\n")
  math(EXPR n "${n} + 1")
endforeach()

file(WRITE ${OUTPUT}.tmp "// Made at build time from data/fivem; edit the files there.
#include \"fivem/texts.hpp\"

namespace tavo::fivem {

namespace {

${arrays}
}  // namespace

std::string_view embedded_text(std::string_view file) {
${entries}    return {};
}

}  // namespace tavo::fivem
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
