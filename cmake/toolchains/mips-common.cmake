# Shared part of the 32-bit MIPS (MIPS32r2, o32) cross toolchains. The including file sets
# VELORAND_CROSS_TRIPLE. Third-party libraries come from a private sysroot of unpacked Debian
# packages (scripts/cross-mips makes it) given as VELORAND_SYSROOT; the C library and the C++
# runtime come from Debian's cross toolchain in /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELORAND_CROSS_TRIPLE})

if(NOT VELORAND_SYSROOT)
  set(VELORAND_SYSROOT "$ENV{VELORAND_SYSROOT}")
endif()
if(NOT VELORAND_SYSROOT OR NOT IS_DIRECTORY "${VELORAND_SYSROOT}/usr")
  message(FATAL_ERROR "VELORAND_SYSROOT must name the unpacked sysroot (scripts/cross-mips makes it)")
endif()
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELORAND_SYSROOT VELORAND_CROSS_TRIPLE)

set(CMAKE_C_COMPILER ${VELORAND_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELORAND_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH "${VELORAND_SYSROOT}" /usr/${VELORAND_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Multiarch headers (OpenSSL's configuration.h and the like) live here in the sysroot.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${VELORAND_SYSROOT}/usr/include/${VELORAND_CROSS_TRIPLE}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${VELORAND_SYSROOT}/usr/include/${VELORAND_CROSS_TRIPLE}")

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELORAND_SYSROOT}/usr/lib/${VELORAND_CROSS_TRIPLE}/pkgconfig:${VELORAND_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELORAND_SYSROOT}")

set(_velorand_libdirs "${VELORAND_SYSROOT}/usr/lib/${VELORAND_CROSS_TRIPLE}" "${VELORAND_SYSROOT}/lib/${VELORAND_CROSS_TRIPLE}")
set(_velorand_rpath_link "")
foreach(d IN LISTS _velorand_libdirs)
  string(APPEND _velorand_rpath_link " -Wl,-rpath-link,${d}")
endforeach()

# Small code for small routers:
# - every function and datum in its own section, unused ones dropped;
# - nothing exported: an executable's C++ symbols would fill the dynamic symbol table with
#   megabytes of names, and on MIPS every exported symbol also takes a global GOT entry;
# - position-dependent executables: MIPS PIC code calls through the GOT ($gp, $t9), non-PIC code
#   calls directly, with noticeably smaller code; with PLT entries (-mplt) so do the calls into
#   shared libraries;
# - libraries that are not used are not loaded, and the GNU hash table is the smaller one.
set(_velorand_code_flags "-march=mips32r2 -mabi=32 -ffunction-sections -fdata-sections -fvisibility=hidden -fno-pie -mplt")
set(CMAKE_C_FLAGS_INIT "${_velorand_code_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_velorand_code_flags} -fvisibility-inlines-hidden")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-no-pie -Wl,--gc-sections -Wl,--as-needed -Wl,--hash-style=gnu -Wl,--exclude-libs,ALL -Wl,-O1${_velorand_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_velorand_rpath_link}")
# 64-bit atomics (ours and static libcrypto's) are library calls on MIPS32.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")


# Unit tests run through user-mode qemu; the sysroot holds the target's loader and libraries.
find_program(VELORAND_QEMU qemu-${VELORAND_QEMU_ARCH}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VELORAND_QEMU};-L;${VELORAND_SYSROOT}")
