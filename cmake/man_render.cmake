# Renders a page as a reader sees it (mandoc, else groff) on lines long
# enough not to wrap, and fails unless every expected text is shown as it
# stands: a '"' that begins a macro argument or a '\n' in the source would
# be eaten by the formatter.
#   cmake -DMANDOC=mandoc|-DGROFF=groff -DPAGE=a.8 -DEXPECTED=texts.txt -P man_render.cmake
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T ascii -O width=400 ${PAGE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE shown ERROR_VARIABLE err)
else()
  execute_process(COMMAND ${GROFF} -mandoc -Tascii -P-cbou -rLL=400n -rHY=0 ${PAGE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE shown ERROR_VARIABLE err)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PAGE}: the formatter failed (${rc}): ${err}")
endif()
# Overstrikes (bold, underline): a character and a backspace before another.
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" shown "${shown}")
string(REGEX REPLACE "[ \t\n]+" " " shown "${shown}")
file(STRINGS ${EXPECTED} texts ENCODING UTF-8)
foreach(text IN LISTS texts)
  string(FIND "${shown}" "${text}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${PAGE} does not show: ${text}")
  endif()
endforeach()
