# Writes mervane.pc for the prefix in force when `cmake --install` runs
# (which --prefix may change after configuration), into the install tree.
#   -DPC_TEMPLATE=... -DPC_OUTPUT=... -DPROJECT_VERSION=...
#   -DLIBDIR=... -DINCLUDEDIR=...   (relative to the prefix, or absolute)
# and CMAKE_INSTALL_PREFIX as the install script has it.
foreach(var PC_TEMPLATE PC_OUTPUT PROJECT_VERSION LIBDIR INCLUDEDIR CMAKE_INSTALL_PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_pc.cmake: ${var} is not set")
  endif()
endforeach()
set(MERVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(MERVANE_PC_${dir} "${${dir}}")
  else()
    set(MERVANE_PC_${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
configure_file("${PC_TEMPLATE}" "${PC_OUTPUT}" @ONLY)
