# The routers' own ABI: 32-bit little-endian MIPS32r2, o32, soft-float, musl and libc++, fully
# static. The compilers are the wrappers of scripts/router-toolchain, which carry the target and
# ABI flags, given as VELORAND_ROUTER_TOOLS; the libraries come from scripts/router-libs, given as
# VELORAND_ROUTER_DEPS, and the reduced OpenSSL from scripts/router-openssl
# (VELORAND_STATIC_OPENSSL, with cmake/toolchains/static-link.cmake as the project include).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VELORAND_CROSS_TRIPLE mipsel-linux-musl)

foreach(v VELORAND_ROUTER_TOOLS VELORAND_ROUTER_DEPS)
  if(NOT ${v})
    set(${v} "$ENV{${v}}")
  endif()
  if(NOT ${v} OR NOT IS_DIRECTORY "${${v}}")
    message(FATAL_ERROR "${v} must name a directory (scripts/cross-mips --static makes it)")
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELORAND_ROUTER_TOOLS VELORAND_ROUTER_DEPS VELORAND_CROSS_TRIPLE)

set(CMAKE_C_COMPILER ${VELORAND_ROUTER_TOOLS}/${VELORAND_CROSS_TRIPLE}-cc)
set(CMAKE_CXX_COMPILER ${VELORAND_ROUTER_TOOLS}/${VELORAND_CROSS_TRIPLE}-c++)
set(CMAKE_AR ${VELORAND_ROUTER_TOOLS}/${VELORAND_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELORAND_ROUTER_TOOLS}/${VELORAND_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH "${VELORAND_ROUTER_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${VELORAND_ROUTER_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Small code for small routers: every function and datum in its own section, unused ones
# dropped, nothing exported. libc++ keeps std::jthread and std::stop_token behind
# -fexperimental-library. A thread that a library starts without a stack size gets musl's
# default, which the executable's stack-size note sets: the agent's own 256 KiB rather than
# 8 MiB of the routers' 32-bit address space.
set(_velorand_code_flags "-ffunction-sections -fdata-sections -fvisibility=hidden")
set(CMAKE_C_FLAGS_INIT "${_velorand_code_flags}")
# fmt takes the locale only for the 'L' format, which the agent never uses: with a fixed
# thousands separator (44, a comma) libc++'s locale machinery stays out (140 KiB).
set(CMAKE_CXX_FLAGS_INIT "${_velorand_code_flags} -fvisibility-inlines-hidden -fexperimental-library -DFMT_STATIC_THOUSANDS_SEPARATOR=44")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections -Wl,-z,stack-size=262144")

# The agent leaves out libc++abi's demangler (src/agent/demangle_stub.cpp). Zig's linker driver
# refuses --wrap.
set(VELORAND_STUB_DEMANGLER ON)
set(VELORAND_NO_LINK_WRAP ON)

# Unit tests run through user-mode qemu on the model of the routers' CPU, which has no FPU: a
# hard-float instruction anywhere stops them with SIGILL.
find_program(VELORAND_QEMU qemu-mipsel-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VELORAND_QEMU};-cpu;24Kc")
