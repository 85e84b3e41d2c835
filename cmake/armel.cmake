# Cross build for the board: 32-bit ARM, armv5te, soft float, EABI, with
# Debian's arm-linux-gnueabi toolchain and the armel multiarch libraries
# (libts-dev:armel, libgtest-dev:armel).  Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")

# Multiarch: armel libraries live in /usr/lib/arm-linux-gnueabi, headers in
# /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,/usr/lib/arm-linux-gnueabi -Wl,-rpath-link,/lib/arm-linux-gnueabi")

# The armel loader and C library come from multiarch (libc6:armel), so
# qemu-arm finds them in the host's own /lib; the C++ runtime is the cross
# toolchain's.  The multiarch directory comes first: the cross toolchain's
# directory holds a C library of its own, which does not match the loader
# (a program's first thread crashed in pthread_create).
find_program(QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -E
    LD_LIBRARY_PATH=/lib/${CMAKE_LIBRARY_ARCHITECTURE}:/usr/arm-linux-gnueabi/lib)
