# The installation beyond the programs (manual pages, shell completion, the
# desktop entry and icon, the Debian copyright and changelog) and the .deb
# that CPack makes of it: cpack -G DEB in a build folder.

set(KESTROVA_PACKAGE_MAINTAINER "Kestrova Maintainers <maintainers@kestrova.dev>"
    CACHE STRING "The .deb's Maintainer and changelog signature: Full Name <address>")
set(KESTROVA_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision of the .deb")
set(KESTROVA_PACKAGE_VERSION ${PROJECT_VERSION}-${KESTROVA_PACKAGE_RELEASE})
# The date of this release, in the changelog and the manual pages, so that
# building twice gives the same files.
set(KESTROVA_RELEASE_DATE "Thu, 17 Dec 2026 12:00:00 +0000")
set(KESTROVA_RELEASE_EPOCH 1797508800)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)
set(docFolder ${CMAKE_INSTALL_DATADIR}/doc/kestrova)

# Debian's changelog, compressed as dh_compress would (no name, no time).
configure_file(${packaging}/changelog.Debian.in ${generated}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${generated}/changelog.Debian.gz
  COMMAND gzip -9nc ${generated}/changelog.Debian > ${generated}/changelog.Debian.gz
  DEPENDS ${generated}/changelog.Debian
  VERBATIM)
set(packagingFiles ${generated}/changelog.Debian.gz)
install(FILES ${packaging}/copyright ${generated}/changelog.Debian.gz DESTINATION ${docFolder})
# What lintian reports that does not apply to a package built outside the
# Debian archive, each with its reason.
install(FILES ${packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME kestrova)

# Completion, from the program's own help.
add_custom_command(
  OUTPUT ${generated}/kestrova ${generated}/_kestrova ${generated}/kestrova.fish
  COMMAND ${CMAKE_COMMAND} -DKESTROVA=$<TARGET_FILE:kestrova> -DSOURCE=${packaging}
          -DOUTPUT=${generated} -P ${PROJECT_SOURCE_DIR}/cmake/ShellCompletions.cmake
  DEPENDS kestrova ${PROJECT_SOURCE_DIR}/cmake/ShellCompletions.cmake
          ${packaging}/kestrova.bash.in ${packaging}/kestrova.zsh.in ${packaging}/kestrova.fish.in
  COMMENT "Writing kestrova's shell completion"
  VERBATIM)
list(APPEND packagingFiles ${generated}/kestrova ${generated}/_kestrova ${generated}/kestrova.fish)
install(FILES ${generated}/kestrova DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${generated}/_kestrova DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${generated}/kestrova.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The desktop entry runs `kestrova open` in a terminal: the app serves until
# it is stopped, and a terminal is where its address shows and where
# closing it stops the server, rather than leaving one running per click.
install(FILES ${packaging}/kestrova.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/src/app/assets/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME kestrova.svg)

# Manual pages, from each program's --help and, for kestrova, each
# command's (help2man is in the build set of scripts/deps; without it the
# programs build and install without manual pages).
find_program(HELP2MAN help2man)
if(HELP2MAN)
  foreach(program kestrova kestrova-mcp)
    add_custom_command(
      OUTPUT ${generated}/${program}.1.gz
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
              -DINCLUDE=${packaging}/${program}.h2m -DHELP2MAN=${HELP2MAN}
              -DVERSION=${PROJECT_VERSION} -DEPOCH=${KESTROVA_RELEASE_EPOCH}
              -DOUTPUT=${generated} -DCOMMANDS=$<STREQUAL:${program},kestrova>
              -P ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
      DEPENDS ${program} ${packaging}/${program}.h2m ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
      COMMENT "Writing the manual page of ${program}"
      VERBATIM)
    list(APPEND packagingFiles ${generated}/${program}.1.gz)
    install(FILES ${generated}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
else()
  message(STATUS "help2man not found: no manual pages (scripts/deps build installs it)")
endif()
add_custom_target(kestrova-packaging ALL DEPENDS ${packagingFiles})

# Installed binaries lose the compiler's .comment and .note sections when
# stripped, as dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${CMAKE_INSTALL_BINDIR}/kestrova ${CMAKE_INSTALL_BINDIR}/kestrova-mcp
                 ${KESTROVA_INSTALL_MODULE_DIR}/libkestrova-images.so)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
    endforeach()
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTROVA_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "before/after evidence cases for coding agents")
set(CPACK_PACKAGE_DESCRIPTION
    "kestrova-mcp is a Model Context Protocol server that lets a coding agent
collect before/after screenshots and screen recordings in evidence cases and
publish approved cases to GitHub pull requests through the GitHub CLI.

kestrova is the human's side of the same cases folder: a local review app in
the browser and a command line to review, caption, approve and archive cases.
Run kestrova doctor to check what is missing.

Publishing needs a current GitHub CLI (gh) from https://cli.github.com, one
that has gh auth status --json and gh pr edit --attach.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_STRIP_FILES ON)
# Debian's gh is too old to publish, so it is only suggested; the README and
# kestrova doctor say where a current one comes from.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gh)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
# Depends is computed when cpack runs (see PackageDepends.cmake.in) rather
# than by CPack's own scan, which would also add ldconfig calls for the
# image module although it lives in a private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/KestrovaPackageDepends.cmake
     INPUT ${packaging}/PackageDepends.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/KestrovaPackageDepends.cmake)
# Every date in the .deb is the release's (see PackageDepends.cmake.in).
set(CPACK_KESTROVA_RELEASE_EPOCH ${KESTROVA_RELEASE_EPOCH})
include(CPack)
