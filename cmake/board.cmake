# Cross build for the board itself: one static executable for ARMv4T
# (ARM920T class), ARM state, soft float, EABI, that runs on Linux 2.6.24 or
# newer whatever the board's own userland holds.
#
# The C library is musl and the compiler's helper routines are
# compiler-rt's builtins, both built for ARMv4T into a sysroot by
# scripts/board (which also builds tslib into it).  Debian's armel glibc,
# libgcc and crtbegin/crtend are never linked: they are built for ARMv5TE
# and glibc wants a 3.2 kernel.  The compiler is Debian's
# arm-linux-gnueabi-gcc, used only as a compiler; its C++ headers serve the
# few header-only parts the product uses (no C++ run-time library is
# linked, so exceptions, RTTI and thread-safe statics are off).
#
# Needs BOARD_SYSROOT (cache variable or environment variable): the
# directory with include/, lib/libc.a, lib/crt1.o, lib/crti.o, lib/crtn.o
# and lib/libclang_rt.builtins-arm.a.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_VERSION 2.6.24)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT BOARD_SYSROOT)
  set(BOARD_SYSROOT "$ENV{BOARD_SYSROOT}")
endif()
if(NOT BOARD_SYSROOT OR NOT EXISTS "${BOARD_SYSROOT}/lib/libc.a")
  message(FATAL_ERROR "cmake/board.cmake: BOARD_SYSROOT must name the board sysroot that scripts/board builds (got '${BOARD_SYSROOT}')")
endif()
# try_compile projects read this file again: hand the sysroot on.
set(ENV{BOARD_SYSROOT} "${BOARD_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOARD_SYSROOT)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# The compiler's own header directories: its C++ headers (before the C
# library's, since they #include_next the C headers) and its built-in
# headers (after, for the few that musl does not have).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v -
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE _board_gxx_v)
string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" _board_dirs "${_board_gxx_v}")
string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" _board_dirs "${CMAKE_MATCH_1}")
set(_board_cxx_includes "")
foreach(dir IN LISTS _board_dirs)
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/")
    get_filename_component(dir "${dir}" REALPATH)
    string(APPEND _board_cxx_includes " -isystem ${dir}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE _board_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

set(_board_arch "-march=armv4t -marm -mfloat-abi=soft -mabi=aapcs-linux")
set(_board_c_includes "-nostdinc -isystem ${BOARD_SYSROOT}/include -isystem ${_board_gcc_include}")
set(_board_common "${_board_arch} -fno-pie -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_C_FLAGS_INIT "${_board_common} ${_board_c_includes}")
set(CMAKE_CXX_FLAGS_INIT
    "${_board_common} -nostdinc++ ${_board_cxx_includes} ${_board_c_includes} -include ${CMAKE_CURRENT_LIST_DIR}/board-cxx.h -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")

# Static, with musl's start files and nothing of the compiler's own
# libraries: the C library, then compiler-rt for what it calls itself
# (division, 64-bit shifts, soft float).
set(_board_builtins "${BOARD_SYSROOT}/lib/libclang_rt.builtins-arm.a")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -nostartfiles -nodefaultlibs -Wl,--gc-sections -Wl,--build-id=none")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> ${BOARD_SYSROOT}/lib/crt1.o ${BOARD_SYSROOT}/lib/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Wl,--start-group ${BOARD_SYSROOT}/lib/libc.a ${_board_builtins} -Wl,--end-group ${BOARD_SYSROOT}/lib/crtn.o")
endforeach()
set(CMAKE_FIND_ROOT_PATH "${BOARD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The board's oldest core and kernel, as an emulator sees them.
find_program(QEMU_ARM qemu-arm)
if(QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -cpu ti925t -r 2.6.24)
endif()
