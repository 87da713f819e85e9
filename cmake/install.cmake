# Where `cmake --install` puts the programs, and the two Debian packages that
# CPack makes from the same rules:
#   zorvan          /usr/bin/zorvan
#   zorvan-desktop  /usr/lib/zorvan-desktop/{zorvan-desktop,zorvan} (the
#                   desktop starts the `zorvan` beside its own executable),
#                   /usr/bin/zorvan-desktop linking to it, the desktop entry
#                   and the hicolor icons.
# Each also ships its manual page, made at build time from the usage text
# (packaging/manpage.cmake), and /usr/share/doc/<package>/ with the
# copyright file and the changelog.
# The two never ship the same path, so both install side by side.

set(CPACK_COMPONENT_CLI_DESCRIPTION "Rent GPU machines from the command line
zorvan launches, lists and stops rented GPU machines, watches spending, and
opens a shell on a rental through a WireGuard tunnel that runs inside the
program, without any system network set-up.")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "Rent GPU machines from a desktop window
zorvan-desktop is the desktop application for renting GPU machines: the web
console in a window of its own, with terminals and tunnels to rentals. It
carries its own copy of the zorvan command-line program.")

set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)
# The changelog as Debian keeps it for a package of its own making:
# changelog.gz, compressed without a name or time stamp.
add_custom_command(
  OUTPUT ${pkg_dir}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${pkg_dir}/doc/changelog
  COMMAND gzip -9nf ${pkg_dir}/doc/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)

# zorvan_manpage(NAME COMPONENT DESCRIPTION SEE_ALSO SOURCE DEPENDS...): NAME.1.gz
# from the usage text that SOURCE (-DPROGRAM=... or -DTEXT=...) names,
# installed with COMPONENT beside the package's copyright file and changelog.
function(zorvan_manpage name component description see_also source)
  set(page ${pkg_dir}/man/${name}.1.gz)
  file(CONFIGURE OUTPUT ${pkg_dir}/${name}.description CONTENT "${description}\n")
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DVERSION=${PROJECT_VERSION}
            -DDESCRIPTION=${pkg_dir}/${name}.description -DOUT=${page} ${source}
            -DSEE_ALSO=${see_also} -P ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake ${pkg_dir}/${name}.description ${ARGN}
    COMMENT "Writing the manual page of ${name}"
    VERBATIM)
  add_custom_target(${name}_manpage ALL DEPENDS ${page} ${pkg_dir}/doc/changelog.gz)
  install(FILES ${page} DESTINATION share/man/man1 COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${pkg_dir}/doc/changelog.gz
    DESTINATION share/doc/${name} COMPONENT ${component})
endfunction()

set(see_also "ssh(1)")
if(ZORVAN_BUILD_DESKTOP)
  string(APPEND see_also ",zorvan-desktop(1)")
endif()
zorvan_manpage(zorvan cli "${CPACK_COMPONENT_CLI_DESCRIPTION}" ${see_also}
  -DPROGRAM=$<TARGET_FILE:zorvan> zorvan)

install(TARGETS zorvan RUNTIME DESTINATION bin COMPONENT cli)

if(ZORVAN_BUILD_DESKTOP)
  set(desktop_dir lib/zorvan-desktop)
  # The desktop's own zorvan says "desktop" as its version.
  install(TARGETS zorvan-desktop zorvan_for_desktop RUNTIME DESTINATION ${desktop_dir} COMPONENT desktop)
  set(link ${CMAKE_BINARY_DIR}/packaging/bin/zorvan-desktop)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/bin)
  file(CREATE_LINK ../${desktop_dir}/zorvan-desktop ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION bin COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zorvan-desktop.desktop
    DESTINATION share/applications COMPONENT desktop)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/packaging/icons/
    DESTINATION share/icons/hicolor COMPONENT desktop)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/zorvan-desktop.usage.in ${pkg_dir}/zorvan-desktop.usage @ONLY)
  zorvan_manpage(zorvan-desktop desktop "${CPACK_COMPONENT_DESKTOP_DESCRIPTION}" "zorvan(1)"
    -DTEXT=${pkg_dir}/zorvan-desktop.usage ${pkg_dir}/zorvan-desktop.usage)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zorvan")
set(CPACK_PACKAGE_CONTACT "Zorvan maintainers <maintainers@zorvan.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(ZORVAN_BUILD_DESKTOP)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME zorvan)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
# `ssh` runs the system ssh; `watch` shows notifications through notify-send.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "openssh-client, libnotify-bin")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME zorvan-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
# Terminals run the system ssh; the site opens in the default browser; the
# keychain is the Secret Service.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "openssh-client, xdg-utils, gnome-keyring")

include(CPack)
