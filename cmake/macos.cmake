# What the two deliverables share on a Mac: the architectures they are built for and how the
# built bundles are signed.

# The audio server of an Apple silicon Mac loads only arm64 plug-ins; "x86_64;arm64" builds both
# deliverables as universal binaries.
set(ZENTAVO_MAC_ARCHS "x86_64" CACHE STRING "Architectures of the driver and the launcher")

# Empty: sign ad hoc wherever codesign exists, and sign nothing where it does not (a cross build).
# Any value, "-" included, asks for a signature and fails the configure when codesign is missing.
set(ZENTAVO_CODESIGN_IDENTITY "" CACHE STRING "Identity that signs the driver and the application")
find_program(ZENTAVO_CODESIGN codesign)
if(ZENTAVO_CODESIGN_IDENTITY AND NOT ZENTAVO_CODESIGN)
  message(FATAL_ERROR "ZENTAVO_CODESIGN_IDENTITY is '${ZENTAVO_CODESIGN_IDENTITY}' but codesign was not found")
endif()
if(NOT ZENTAVO_CODESIGN)
  message(STATUS "codesign not found: the driver and the application are left unsigned")
endif()

# Sets out_var to the COMMAND that signs a bundle with the configured identity (nothing when
# there is no codesign); extra arguments go before the path. A trusted time stamp needs a real
# identity: Apple's time-stamp service does not stamp ad hoc signatures.
function(zentavo_codesign_command out_var path)
  if(NOT ZENTAVO_CODESIGN)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(identity "${ZENTAVO_CODESIGN_IDENTITY}")
  if(NOT identity)
    set(identity "-")
  endif()
  set(timestamp "")
  if(NOT identity STREQUAL "-")
    set(timestamp --timestamp)
  endif()
  set(${out_var} COMMAND ${ZENTAVO_CODESIGN} --force --sign ${identity} ${timestamp} ${ARGN} ${path}
      PARENT_SCOPE)
endfunction()

# ld64 signs arm64 code ad hoc as it links, naming the signature after its output file: for a
# universal binary a temporary of the compiler driver's. Where codesign signs nothing afterwards
# (a cross build), the target is linked one architecture at a time under its bundle identifier.
function(zentavo_sign_as target identifier)
  if(NOT ZENTAVO_CODESIGN)
    set_target_properties(${target} PROPERTIES
      CXX_LINKER_LAUNCHER "${PROJECT_SOURCE_DIR}/tools/mac/link-as;${identifier}")
  endif()
endfunction()
