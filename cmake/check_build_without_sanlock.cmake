# Builds the library and the command with the cluster lease left out
# (MERVANE_SANLOCK=OFF), as on a machine without the sanlock headers, and
# checks that `mervane lease status` says "not configured" (status 0) on a
# node without the lease file and, with one, fails with status 3 and says
# why.  Keeps
# the build without the headers from breaking unseen on a machine that has
# them.  The fixed paths lie below WORK/root.
#   cmake -DSOURCE_DIR=... -DWORK=... -DGENERATOR=... -DC_COMPILER=...
#         -DCXX_COMPILER=... -P check_build_without_sanlock.cmake
function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
run_step("configuring without the cluster lease"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DMERVANE_SANLOCK=OFF -DMERVANE_WERROR=ON -DMERVANE_PATH_ROOT=${WORK}/root
    -DMERVANE_BUILD_TESTS=OFF -DMERVANE_BUILD_BENCH=OFF)
if(NOT step_output MATCHES "Cluster leases: left out")
  message(FATAL_ERROR "the configuration does not say that cluster leases are left out:\n${step_output}")
endif()
run_step("building the library and the command without the cluster lease"
  ${CMAKE_COMMAND} --build ${WORK} --target mervane mervane_cmd --parallel 4)

execute_process(COMMAND ${WORK}/src/cmd/mervane/mervane lease status
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^not configured: " OR NOT err STREQUAL "")
  message(FATAL_ERROR "mervane lease status without a lease file gave status ${rc}, output \"${out}\", error \"${err}\"")
endif()
file(WRITE ${WORK}/root/etc/opt/Pandrel/mervane.lease "lease /var/tmp/leases\nhost_id 1\n")
execute_process(COMMAND ${WORK}/src/cmd/mervane/mervane lease status
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "mervane: lease: mervane was built without cluster lease support (install libsanlock-dev and build it again)\n")
if(NOT rc EQUAL 3 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
  message(FATAL_ERROR "mervane lease status gave status ${rc}, output \"${out}\", error \"${err}\"")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "built without the cluster lease; mervane lease says so")
