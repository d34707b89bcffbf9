# Every system library the project uses, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)

# ngtcp2 with our congestion-controller patch, built static by tools/ngtcp2/build.sh into its cache folder.
file(STRINGS ${CMAKE_SOURCE_DIR}/tools/ngtcp2/source.txt ngtcp2_version REGEX "^version=")
string(REPLACE "version=" "" ngtcp2_version "${ngtcp2_version}")
file(SHA256 ${CMAKE_SOURCE_DIR}/tools/ngtcp2/app-cc.patch ngtcp2_patch_id)
string(SUBSTRING "${ngtcp2_patch_id}" 0 12 ngtcp2_patch_id)
if(DEFINED ENV{TAVO_CACHE})
  set(tavo_cache "$ENV{TAVO_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(tavo_cache "$ENV{XDG_CACHE_HOME}/tavo")
else()
  set(tavo_cache "$ENV{HOME}/.cache/tavo")
endif()
# -DTAVO_NGTCP2=DIR names another build of it.
if(NOT TAVO_NGTCP2)
  set(TAVO_NGTCP2 "${tavo_cache}/ngtcp2-${ngtcp2_version}-${ngtcp2_patch_id}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/ngtcp2/app-cc.patch)
if(NOT EXISTS "${TAVO_NGTCP2}/done")
  message(FATAL_ERROR "no patched ngtcp2 in ${TAVO_NGTCP2}: run tools/install-deps.sh")
endif()
add_library(ngtcp2 STATIC IMPORTED)
set_target_properties(ngtcp2 PROPERTIES IMPORTED_LOCATION "${TAVO_NGTCP2}/lib/libngtcp2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVO_NGTCP2}/include" INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(ngtcp2_crypto_gnutls STATIC IMPORTED)
set_target_properties(ngtcp2_crypto_gnutls PROPERTIES
  IMPORTED_LOCATION "${TAVO_NGTCP2}/lib/libngtcp2_crypto_gnutls.a"
  INTERFACE_LINK_LIBRARIES "ngtcp2;PkgConfig::GNUTLS")
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# Lua's C++ build: lua_error unwinds as a C++ exception, so destructors run.
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4-c++)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# Standalone Asio is header-only; we never use Boost.
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio 1.22 looks for C++20 coroutines only with GCC; clang (the fuzz builds)
# has them too, through libstdc++'s <coroutine>.
target_compile_definitions(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE>)
# clang 14's function-type sanitizer can't compile split coroutines ("Cannot
# represent a difference across sections").
target_compile_options(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
target_link_libraries(asio INTERFACE Threads::Threads)
# Asio looks for clang's coroutines in their old experimental form only; clang 14 has the C++20 ones.
target_compile_definitions(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)

if(NOT TAVO_FUZZ)
  if(TAVO_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(TAVO_BENCHMARKS)
    find_package(benchmark REQUIRED)
    # Only for comparing our JSON reader with two others.
    find_package(nlohmann_json REQUIRED)
    find_package(simdjson REQUIRED)
  endif()
endif()
