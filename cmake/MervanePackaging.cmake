# Packaging of libmervane, included at the end of the top-level CMakeLists:
#   - the CMake package (find_package(mervane) -> mervane::mervane),
#   - the pkg-config file mervane.pc,
#   - the man pages (man/),
#   - a tmpfiles.d entry that keeps the files in /var/tmp from clean-ups,
#   - the systemd units (systemd/), checked with systemd-analyze verify,
#   - the C++ interface mervane.hpp beside the C header,
#   - the message template of the text domain "cfg" (po/cfg.pot in the build),
#   - with the tests: the man-page lint, the template check, the check of
#     the installed package (examples/check-installed.sh), the README's
#     demonstration (examples/demo.sh) and the build without sanlock.
# The library, its header and the commands install themselves.
include(CMakePackageConfigHelpers)

set(MERVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mervane)

install(EXPORT mervaneTargets
  NAMESPACE mervane::
  FILE mervaneTargets.cmake
  DESTINATION ${MERVANE_CMAKE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/mervaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mervaneConfig.cmake
  INSTALL_DESTINATION ${MERVANE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/mervaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/mervaneConfig.cmake
  ${PROJECT_BINARY_DIR}/mervaneConfigVersion.cmake
  DESTINATION ${MERVANE_CMAKE_DIR})

# mervane.pc names the prefix that `cmake --install` installs into, so it is
# written at install time.
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\"
    -DPC_TEMPLATE=${PROJECT_SOURCE_DIR}/cmake/mervane.pc.in
    -DPC_OUTPUT=${PROJECT_BINARY_DIR}/pkgconfig/mervane.pc
    -DPROJECT_VERSION=${PROJECT_VERSION}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    \"-DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX}\"
    -P ${PROJECT_SOURCE_DIR}/cmake/write_pc.cmake
    COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/mervane.pc\")
")

# The directory of the well-known location file, and the directory of the
# default store /var/opt/Pandrel/store that the README and mervane(8) name,
# so that `mervane location /var/opt/Pandrel/store` and `mervane init`
# work on a fresh host.  Outside the prefix: made where permitted (as root,
# or below DESTDIR), otherwise only reported.
install(CODE "
  foreach(dir etc/opt/Pandrel var/opt/Pandrel)
    set(dir \"\$ENV{DESTDIR}${MERVANE_PATH_ROOT}/\${dir}\")
    if(NOT IS_DIRECTORY \"\${dir}\")
      execute_process(COMMAND \"${CMAKE_COMMAND}\" -E make_directory \"\${dir}\"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        message(STATUS \"Created: \${dir}\")
      else()
        message(STATUS \"Not created (no permission?): \${dir}; mervane needs it\")
      endif()
    endif()
  endforeach()
")

# Keeps systemd-tmpfiles from cleaning the lock file and the pid file out of
# /var/tmp.  tmpfiles.d lies below lib/ of the prefix, whatever the libdir.
configure_file(${PROJECT_SOURCE_DIR}/cmake/mervane-tmpfiles.conf.in
  ${PROJECT_BINARY_DIR}/tmpfiles/mervane.conf @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tmpfiles/mervane.conf DESTINATION lib/tmpfiles.d)

# The systemd units: every unit file in systemd/, with the installed paths
# filled in at install time (as in mervane.pc, the prefix is the one that
# `cmake --install` installs into).  The directory lies below the prefix
# unless given absolute (a distribution's /lib/systemd/system).
set(MERVANE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd system units (relative: below the prefix)")
file(GLOB MERVANE_SYSTEMD_UNITS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/systemd
  ${PROJECT_SOURCE_DIR}/systemd/*.service ${PROJECT_SOURCE_DIR}/systemd/*.socket
  ${PROJECT_SOURCE_DIR}/systemd/*.target ${PROJECT_SOURCE_DIR}/systemd/*.timer)
if(IS_ABSOLUTE "${MERVANE_SYSTEMD_UNITDIR}")
  set(unitdir "${MERVANE_SYSTEMD_UNITDIR}")
else()
  set(unitdir "\${CMAKE_INSTALL_PREFIX}/${MERVANE_SYSTEMD_UNITDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(sbindir "${CMAKE_INSTALL_SBINDIR}")
else()
  set(sbindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
  set(CMAKE_INSTALL_FULL_SBINDIR \"${sbindir}\")
  set(CMAKE_INSTALL_FULL_BINDIR \"${bindir}\")
  set(MERVANE_PATH_ROOT \"${MERVANE_PATH_ROOT}\")
  foreach(unit ${MERVANE_SYSTEMD_UNITS})
    configure_file(\"${PROJECT_SOURCE_DIR}/systemd/\${unit}\"
      \"${PROJECT_BINARY_DIR}/systemd/\${unit}\" @ONLY)
    file(INSTALL DESTINATION \"${unitdir}\" TYPE FILE
      FILES \"${PROJECT_BINARY_DIR}/systemd/\${unit}\")
  endforeach()
")

# The C++ interface, header-only, installed with the C header.
install(FILES ${PROJECT_SOURCE_DIR}/src/lib/libmervane/common/mervane.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# The message template: every message the library reports goes through
# cfg_set_error with a literal text, or is marked with cfg_msg where it is
# written down before it reaches cfg_set_error.
find_program(XGETTEXT_EXECUTABLE xgettext)
file(GLOB_RECURSE MERVANE_MESSAGE_SOURCES CONFIGURE_DEPENDS
  RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src/lib/libmervane/common/*.cc)
set(MERVANE_POT ${PROJECT_BINARY_DIR}/po/cfg.pot)
if(XGETTEXT_EXECUTABLE)
  add_custom_command(OUTPUT ${MERVANE_POT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/po
    COMMAND ${XGETTEXT_EXECUTABLE} --language=C++ --from-code=UTF-8
      --keyword=cfg_set_error --keyword=cfg_msg --default-domain=cfg
      --package-name=mervane --package-version=${PROJECT_VERSION}
      --sort-by-file -o ${MERVANE_POT} ${MERVANE_MESSAGE_SOURCES}
    DEPENDS ${MERVANE_MESSAGE_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Writing the message template po/cfg.pot (text domain cfg)"
    VERBATIM)
  add_custom_target(mervane_pot ALL DEPENDS ${MERVANE_POT})
else()
  message(STATUS "xgettext not found: the message template po/cfg.pot is not built")
endif()

if(MERVANE_BUILD_TESTS)
  if(XGETTEXT_EXECUTABLE)
    add_test(NAME packaging.message_template
      COMMAND ${CMAKE_COMMAND} -DPOT=${MERVANE_POT}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src/lib/libmervane/common
        -P ${PROJECT_SOURCE_DIR}/cmake/check_pot.cmake)
  endif()
  # Installs a build with its fixed paths below the test's directory, then
  # builds and runs the example against it through pkg-config and through
  # find_package.
  add_test(NAME packaging.installed_package
    COMMAND sh ${PROJECT_SOURCE_DIR}/examples/check-installed.sh
      ${PROJECT_BINARY_DIR}/packaging-check)
  set_tests_properties(packaging.installed_package PROPERTIES TIMEOUT 900 RUN_SERIAL ON)
  # The system calls of the daemon and of the unit's start-up wait, against
  # the unit's SystemCallFilter= (skipped without strace or systemd-analyze;
  # not in sanitizer builds, whose run-time makes calls of its own).
  if(TARGET tarvold_test AND TARGET mervane_cmd_test AND NOT MERVANE_SANITIZE)
    add_test(NAME packaging.unit_syscalls
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check_unit_syscalls.sh
        ${PROJECT_SOURCE_DIR}/systemd/tarvold.service
        $<TARGET_FILE:tarvold_test> $<TARGET_FILE:mervane_cmd_test>
        $<TARGET_SONAME_FILE:mervane_test>)
    set_tests_properties(packaging.unit_syscalls PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endif()
  # The Debian packaging's version and symbols file against the project.
  if(EXISTS ${PROJECT_SOURCE_DIR}/debian/changelog)
    add_test(NAME packaging.debian
      COMMAND ${CMAKE_COMMAND} -DDEBIAN_DIR=${PROJECT_SOURCE_DIR}/debian
        -DVERSION=${PROJECT_VERSION} -DEXPORT_MAP=${MERVANE_EXPORT_MAP}
        -P ${PROJECT_SOURCE_DIR}/cmake/check_debian.cmake)
  endif()
  # systemd-analyze verify on every installed unit (skipped without it).
  add_test(NAME packaging.systemd_units
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK=${PROJECT_BINARY_DIR}/units-check -DUNITDIR=${MERVANE_SYSTEMD_UNITDIR}
      -DMANDIR=${CMAKE_INSTALL_MANDIR} -DSCRIPT=${PROJECT_SOURCE_DIR}/cmake/verify_units.sh
      -P ${PROJECT_SOURCE_DIR}/cmake/check_units.cmake)
  set_tests_properties(packaging.systemd_units PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
  # The build without the sanlock headers: the library and the command,
  # unoptimised, in a directory of their own.
  if(MERVANE_HAVE_SANLOCK)
    add_test(NAME packaging.build_without_sanlock
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DWORK=${PROJECT_BINARY_DIR}/without-sanlock-check -DGENERATOR=${CMAKE_GENERATOR}
        -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
        -P ${PROJECT_SOURCE_DIR}/cmake/check_build_without_sanlock.cmake)
    set_tests_properties(packaging.build_without_sanlock PROPERTIES TIMEOUT 600 PROCESSORS 4)
  endif()
  # The README's demonstration, in a build directory of its own.
  add_test(NAME packaging.demo
    COMMAND sh ${PROJECT_SOURCE_DIR}/examples/demo.sh ${PROJECT_BINARY_DIR}/demo-check)
  set_tests_properties(packaging.demo PROPERTIES TIMEOUT 900 RUN_SERIAL ON
    PASS_REGULAR_EXPRESSION "[$] mervane check\nno problems found\n")
endif()
