# Builds for macOS from another system: clang with libc++, ld64.lld and the LLVM binary tools,
# against the SDK folder in ZENTAVO_MACOS_SDK (a cache variable or the environment).
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/mac/toolchain.cmake -DZENTAVO_MACOS_SDK=DIR ...
# CMake's Darwin support also runs sw_vers, which tools/mac-cross-build provides.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT ZENTAVO_MACOS_SDK)
  set(ZENTAVO_MACOS_SDK "$ENV{ZENTAVO_MACOS_SDK}")
endif()
if(NOT IS_DIRECTORY "${ZENTAVO_MACOS_SDK}/usr/include")
  message(FATAL_ERROR "ZENTAVO_MACOS_SDK must name a macOS SDK folder (got '${ZENTAVO_MACOS_SDK}')")
endif()
# The compiler checks configure projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTAVO_MACOS_SDK)
set(CMAKE_OSX_SYSROOT "${ZENTAVO_MACOS_SDK}" CACHE PATH "macOS SDK")

# Debian's LLVM tools carry the version in their names; prefer the ones beside the compiler.
find_program(ZENTAVO_CLANG NAMES clang clang-14 REQUIRED)
get_filename_component(llvm_bin "${ZENTAVO_CLANG}" REALPATH)
get_filename_component(llvm_bin "${llvm_bin}" DIRECTORY)
set(CMAKE_C_COMPILER "${ZENTAVO_CLANG}")
find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 HINTS "${llvm_bin}" REQUIRED)
set(CMAKE_C_COMPILER_TARGET x86_64-apple-darwin)
set(CMAKE_CXX_COMPILER_TARGET x86_64-apple-darwin)
foreach(tool IN ITEMS ar ranlib install-name-tool otool nm)
  string(TOUPPER "${tool}" name)
  string(REPLACE "-" "_" name "${name}")
  find_program(CMAKE_${name} NAMES llvm-${tool} llvm-${tool}-14 HINTS "${llvm_bin}")
endforeach()

set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
foreach(kind IN ITEMS EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()

# Headers and libraries come from the SDK only; programs from this system.
set(CMAKE_FIND_ROOT_PATH "${ZENTAVO_MACOS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
