# lwIP, built here as a static library (target zorvan_lwip) from Debian's own
# source package, which scripts/bootstrap unpacks outside the tree with
# Debian's patches applied. Debian's packaged library fixes its options at
# compile time, among them a send queue of 180 segments per connection that
# caps the tunnel's uploads; this build takes our options header
# (apps/cli/internal/tunnel/netstack/lwip/lwipopts.h) instead, and everything
# that includes lwIP's headers gets that header through this target.
#
# lwIP's hooks are our own functions (lwip_hooks.cc beside the options
# header), built into the library. Where lwIP offers no hook for a fix, the
# fix is a patch file of our own in apps/cli/internal/tunnel/netstack/lwip/
# patches (NNNN-name.patch, one per fault, applied in name order with
# patch -p1). The unpacked source stays as
# bootstrap left it: configuring copies its src/ and port/ into the build tree
# and patches the copy, again whenever the source or a patch changes, and
# stops with patch's own message when one does not apply.
#
# The files are those Debian's build compiles that the tunnel can reach: the
# core, IPv4, IPv6, the APIs with the tcpip thread, Ethernet framing (the
# tcpip thread's input refers to it) and the Unix port's sys_arch.c. The
# port's arch/ and posix/ headers are copied into the build tree, so the
# port's include folder, which holds Debian's own lwipopts.h, is never on an
# include path.
include_guard(GLOBAL)

set(ZORVAN_LWIP_SOURCE_DIR "/var/cache/zorvan/lwip" CACHE PATH
  "Debian's lwIP source package, unpacked (scripts/bootstrap puts it there)")

set(_lwip_unpacked ${ZORVAN_LWIP_SOURCE_DIR})
if(NOT EXISTS ${_lwip_unpacked}/src/core/tcp.c OR NOT EXISTS ${_lwip_unpacked}/port/sys_arch.c)
  message(FATAL_ERROR "lwIP's source is not in ${_lwip_unpacked}: run scripts/bootstrap, "
    "which unpacks Debian's lwIP source package there (or set ZORVAN_LWIP_SOURCE_DIR)")
endif()
file(STRINGS ${_lwip_unpacked}/src/include/lwip/init.h _lwip_version
  REGEX "^#define LWIP_VERSION_(MAJOR|MINOR)[ \t]+[0-9]+")
if(NOT _lwip_version MATCHES "MAJOR[ \t]+2;.*MINOR[ \t]+1$")
  message(FATAL_ERROR "${_lwip_unpacked} is not lwIP 2.1, which our options header is written for: run scripts/bootstrap")
endif()

# The patched copy. What it was made from (every file's hash and every
# patch's) is kept beside it, so it is made again only when that changes.
cmake_path(SET _lwip_own NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../apps/cli/internal/tunnel/netstack/lwip)
set(_lwip ${CMAKE_BINARY_DIR}/lwip)
file(GLOB _lwip_patches CONFIGURE_DEPENDS ${_lwip_own}/patches/*.patch)
list(SORT _lwip_patches)
file(GLOB_RECURSE _lwip_inputs LIST_DIRECTORIES false RELATIVE ${_lwip_unpacked}
  ${_lwip_unpacked}/src/* ${_lwip_unpacked}/port/*)
list(SORT _lwip_inputs)
set(_lwip_made_from "")
foreach(f IN LISTS _lwip_inputs)
  file(SHA256 ${_lwip_unpacked}/${f} h)
  string(APPEND _lwip_made_from "${h} ${f}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_unpacked}/${f})
endforeach()
foreach(p IN LISTS _lwip_patches)
  file(SHA256 ${p} h)
  cmake_path(GET p FILENAME name)
  string(APPEND _lwip_made_from "${h} patch ${name}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${p})
endforeach()
set(_lwip_was "")
if(EXISTS ${_lwip}.made-from)
  file(READ ${_lwip}.made-from _lwip_was)
endif()
if(NOT _lwip_was STREQUAL _lwip_made_from)
  find_program(ZORVAN_PATCH patch REQUIRED)
  set(stage ${_lwip}.stage)
  file(REMOVE_RECURSE ${stage} ${_lwip}.made-from)
  file(COPY ${_lwip_unpacked}/src ${_lwip_unpacked}/port DESTINATION ${stage})
  foreach(p IN LISTS _lwip_patches)
    execute_process(COMMAND ${ZORVAN_PATCH} -p1 --forward --batch --no-backup-if-mismatch
        --reject-file=- -i ${p} -d ${stage}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "lwIP patch ${p} does not apply to ${_lwip_unpacked}:\n${out}")
    endif()
  endforeach()
  # Into place, writing only the files whose text changed: a file back to its
  # unpatched text is newer than its object, and the rest are not compiled again.
  file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
  file(GLOB_RECURSE placed LIST_DIRECTORIES false RELATIVE ${_lwip} ${_lwip}/*)
  foreach(f IN LISTS placed)
    if(NOT f IN_LIST staged)
      file(REMOVE ${_lwip}/${f})
    endif()
  endforeach()
  foreach(f IN LISTS staged)
    cmake_path(GET f PARENT_PATH dir)
    file(MAKE_DIRECTORY ${_lwip}/${dir})
    file(COPY_FILE ${stage}/${f} ${_lwip}/${f} ONLY_IF_DIFFERENT)
  endforeach()
  file(REMOVE_RECURSE ${stage})
  file(WRITE ${_lwip}.made-from "${_lwip_made_from}")
endif()

file(GLOB _lwip_srcs
  ${_lwip}/src/core/*.c ${_lwip}/src/core/ipv4/*.c ${_lwip}/src/core/ipv6/*.c ${_lwip}/src/api/*.c)
list(APPEND _lwip_srcs ${_lwip}/src/netif/ethernet.c ${_lwip}/port/sys_arch.c)

set(_lwip_port ${CMAKE_BINARY_DIR}/lwip-port)
foreach(h arch/cc.h arch/sys_arch.h posix/inet.h posix/sockets.h)
  configure_file(${_lwip}/port/include/${h} ${_lwip_port}/${h} COPYONLY)
endforeach()

# With the functions behind our hooks (lwip_hooks.cc, which uses libsodium)
# and the index the stack keeps of what lwIP holds beyond a hole, which the
# patched sources call through hooks.h.
if(NOT TARGET PkgConfig::SODIUM)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
add_library(zorvan_lwip STATIC ${_lwip_srcs} ${_lwip_own}/lwip_hooks.cc ${_lwip_own}/held_segments.cc)
set_target_properties(zorvan_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
# In this order: our options, lwIP's headers, the port's.
set(_lwip_includes
  ${_lwip_own}
  ${_lwip}/src/include
  ${_lwip_port})
target_include_directories(zorvan_lwip PRIVATE ${_lwip_includes})
# lwIP's headers are not ours to keep free of warnings.
target_include_directories(zorvan_lwip SYSTEM INTERFACE ${_lwip_includes})
target_link_libraries(zorvan_lwip PUBLIC Threads::Threads PkgConfig::SODIUM)
