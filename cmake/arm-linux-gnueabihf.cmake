# Cross build for 32-bit ARM (hard float), the word size and alignment of the device, with
# Debian's arm-linux-gnueabihf compiler and the armhf multiarch libraries; tests run under
# qemu-arm. Usage: cmake --preset armhf (or -DCMAKE_TOOLCHAIN_FILE=<this file>).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# 64-bit file offsets, so that readdir and stat work on file systems with 64-bit inode numbers
# (a 32-bit readdir fails with EOVERFLOW there). time_t stays 32-bit as on the device: a 64-bit
# one would change struct timeval, which the daemon hands the library in RequestTimedCallback.
# -Wno-psabi: the notes on GCC 7.1's change of argument passing concern code mixed across
# compiler versions, which this build never does.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -U_TIME_BITS -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -U_TIME_BITS -Wno-psabi")

# Programs built here run through the emulator: test discovery, and with binfmt_misc every exec.
find_program(OMBRIX_QEMU_ARM qemu-arm)
if(OMBRIX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_QEMU_ARM})
endif()

# Libraries and headers of the target from the multiarch folders; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CMAKE_LIBRARY_ARCHITECTURE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config sees the target's .pc files only (not the host's, which would link amd64 libraries).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
