# Every system library the project uses, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=1.11 libngtcp2_crypto_gnutls>=1.11)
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
