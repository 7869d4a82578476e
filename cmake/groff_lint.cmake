# Runs groff with every warning (-ww: "-w all" leaves out undefined macros)
# on each page; prints what it reports.
#   cmake -DGROFF=groff "-DPAGES=a.8;b.3" -P groff_lint.cmake
foreach(page IN LISTS PAGES)
  execute_process(COMMAND ${GROFF} -z -ww -mandoc ${page}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL "")
    message("${page}: ${rc}\n${err}${out}")
  endif()
endforeach()
