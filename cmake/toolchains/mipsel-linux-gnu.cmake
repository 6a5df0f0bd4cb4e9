# 32-bit little-endian MIPS (MIPS32r2, o32) with Debian's g++-mipsel-linux-gnu.
set(VELORAND_CROSS_TRIPLE mipsel-linux-gnu)
set(VELORAND_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips-common.cmake)
