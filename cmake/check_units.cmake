# Installs the build below a scratch DESTDIR (prefix /usr, as a package
# would) and verifies the installed systemd units there.
#   cmake -DBUILD_DIR=... -DWORK=... -DUNITDIR=... -DMANDIR=... -DSCRIPT=... -P check_units.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${WORK} failed")
endif()
if(IS_ABSOLUTE "${UNITDIR}")
  set(units ${WORK}${UNITDIR})
else()
  set(units ${WORK}/usr/${UNITDIR})
endif()
execute_process(COMMAND sh ${SCRIPT} ${units} ${WORK}/usr/${MANDIR} ${WORK}
  RESULT_VARIABLE rc)
if(rc EQUAL 77)
  message("SKIPPED: systemd-analyze is not installed")
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "the systemd units do not verify")
endif()
