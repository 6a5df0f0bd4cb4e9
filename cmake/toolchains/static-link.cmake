# Included right after project() (CMAKE_PROJECT_INCLUDE) for fully static executables: every
# library lookup takes the archive, and the link is -static.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")

# Debian ships fmt only as a shared library; its header-only form serves a static link. With
# both of its targets already defined, fmt's package file keeps these.
find_path(VELORAND_FMT_INCLUDE fmt/format.h REQUIRED)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1
                                                      INTERFACE_INCLUDE_DIRECTORIES "${VELORAND_FMT_INCLUDE}")
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)

# The reduced OpenSSL that scripts/router-openssl builds, in place of the sysroot's full one.
if(VELORAND_STATIC_OPENSSL)
  set(OPENSSL_ROOT_DIR "${VELORAND_STATIC_OPENSSL}")
  set(OPENSSL_INCLUDE_DIR "${VELORAND_STATIC_OPENSSL}/include" CACHE PATH "" FORCE)
  set(OPENSSL_CRYPTO_LIBRARY "${VELORAND_STATIC_OPENSSL}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
  set(OPENSSL_SSL_LIBRARY "${VELORAND_STATIC_OPENSSL}/lib/libssl.a" CACHE FILEPATH "" FORCE)
  # Ahead of the sysroot's headers, which hold the full OpenSSL's.
  include_directories(BEFORE SYSTEM "${VELORAND_STATIC_OPENSSL}/include")
endif()
