# Release builds carry the hardening that Debian 12 gives its own packages
# (dpkg-buildflags with hardening=+all): checked buffer functions, stack
# protectors, format strings that cannot be data, a read-only relocation
# table bound at start-up; executables are position-independent, as Debian's
# g++ makes them by default (test_install checks all of it on the programs).
# The program parses what a control plane and a tunnel's far end send.
#
# Set for the whole tree, so lwIP's library and every program get them alike.
# Only Release and RelWithDebInfo: a Debug build, the sanitizer builds (which
# bring their own checks and whose run-time replaces the checked functions)
# and the fuzz targets (a project of their own) keep their flags.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(_release $<CONFIG:Release,RelWithDebInfo>)
  add_compile_definitions($<${_release}:_FORTIFY_SOURCE=2>)
  add_compile_options($<${_release}:-fstack-protector-strong> $<${_release}:-Wformat>
                      $<${_release}:-Werror=format-security>)
  add_link_options($<${_release}:LINKER:-z,relro> $<${_release}:LINKER:-z,now>)
  unset(_release)
endif()
