# What `cmake --install` puts in place: the mox command (with its NATS helper
# when it has one), its manual page and its shell completion, each where the
# prefix's conventions expect it. The tests and benchmarks are not installed.
# On Windows everything goes flat into the prefix, as a Windows program's
# folder holds it.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS mox RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  return()
endif()

install(TARGETS mox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The NATS helper of a statically linked mox is no command for people, so it
# stays off PATH, in libexec/mox, where mox looks for it: at ../libexec/mox
# from its own directory (src/nats/client_helper.cpp). Other directories
# than bin and libexec would break that rule.
if(TARGET mox-nats)
  if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin" OR NOT CMAKE_INSTALL_LIBEXECDIR STREQUAL "libexec")
    message(WARNING "mox finds mox-nats at ../libexec/mox from its own directory; "
                    "CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LIBEXECDIR other than bin and libexec break that")
  endif()
  install(TARGETS mox-nats RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/mox)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(MOX_COMPLETION_DIR ${PROJECT_SOURCE_DIR}/dist/completion)
install(FILES ${MOX_COMPLETION_DIR}/mox.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME mox)
install(FILES ${MOX_COMPLETION_DIR}/_mox DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${MOX_COMPLETION_DIR}/mox.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The manual page is made from the built program's help, so a cross build,
# which cannot run it, has none.
find_program(MOX_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING)
  message(STATUS "Manual page: not made in a cross build (mox cannot run here)")
elseif(NOT MOX_HELP2MAN)
  message(STATUS "Manual page: not made (help2man not found; scripts/setup installs it)")
else()
  set(MOX_MAN_PAGE ${PROJECT_BINARY_DIR}/man/mox.1)
  add_custom_command(
    OUTPUT ${MOX_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DMOX=$<TARGET_FILE:mox> -DHELP2MAN=${MOX_HELP2MAN}
            -DINCLUDE=${PROJECT_SOURCE_DIR}/dist/man/mox.h2m -DWORK_DIR=${PROJECT_BINARY_DIR}/man
            -DOUTPUT=${MOX_MAN_PAGE} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS mox ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake ${PROJECT_SOURCE_DIR}/dist/man/mox.h2m
    COMMENT "Writing the manual page mox(1) from mox --help"
    VERBATIM)
  add_custom_target(mox_man_page ALL DEPENDS ${MOX_MAN_PAGE})
  install(FILES ${MOX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
