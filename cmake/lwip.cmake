# lwIP, built here as a static library (target zorvan_lwip) from Debian's own
# source package, which scripts/bootstrap unpacks outside the tree with
# Debian's patches applied. Debian's packaged library fixes its options at
# compile time, among them a send queue of 180 segments per connection that
# caps the tunnel's uploads; this build takes our options header
# (apps/cli/internal/tunnel/netstack/lwip/lwipopts.h) instead, and everything
# that includes lwIP's headers gets that header through this target.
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

set(_lwip ${ZORVAN_LWIP_SOURCE_DIR})
if(NOT EXISTS ${_lwip}/src/core/tcp.c OR NOT EXISTS ${_lwip}/port/sys_arch.c)
  message(FATAL_ERROR "lwIP's source is not in ${_lwip}: run scripts/bootstrap, "
    "which unpacks Debian's lwIP source package there (or set ZORVAN_LWIP_SOURCE_DIR)")
endif()
file(STRINGS ${_lwip}/src/include/lwip/init.h _lwip_version
  REGEX "^#define LWIP_VERSION_(MAJOR|MINOR)[ \t]+[0-9]+")
if(NOT _lwip_version MATCHES "MAJOR[ \t]+2;.*MINOR[ \t]+1$")
  message(FATAL_ERROR "${_lwip} is not lwIP 2.1, which our options header is written for: run scripts/bootstrap")
endif()

file(GLOB _lwip_srcs
  ${_lwip}/src/core/*.c ${_lwip}/src/core/ipv4/*.c ${_lwip}/src/core/ipv6/*.c ${_lwip}/src/api/*.c)
list(APPEND _lwip_srcs ${_lwip}/src/netif/ethernet.c ${_lwip}/port/sys_arch.c)

set(_lwip_port ${CMAKE_BINARY_DIR}/lwip-port)
foreach(h arch/cc.h arch/sys_arch.h posix/inet.h posix/sockets.h)
  configure_file(${_lwip}/port/include/${h} ${_lwip_port}/${h} COPYONLY)
endforeach()

add_library(zorvan_lwip STATIC ${_lwip_srcs})
set_target_properties(zorvan_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
# In this order: our options, lwIP's headers, the port's.
set(_lwip_includes
  ${CMAKE_CURRENT_LIST_DIR}/../apps/cli/internal/tunnel/netstack/lwip
  ${_lwip}/src/include
  ${_lwip_port})
target_include_directories(zorvan_lwip PRIVATE ${_lwip_includes})
# lwIP's headers are not ours to keep free of warnings.
target_include_directories(zorvan_lwip SYSTEM INTERFACE ${_lwip_includes})
target_link_libraries(zorvan_lwip PUBLIC Threads::Threads)
