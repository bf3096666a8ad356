# Turns a text file into a C++ source that defines it as a std::string_view, byte for byte, with
# its line ends made LF or CR LF. Run at build time:
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=ns::name -DLINE_ENDS=lf|crlf -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# First every CR LF to LF, then LF to the wanted end; a lone CR stays as it is.
string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
if(LINE_ENDS STREQUAL "crlf")
  string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
endif()
string(REGEX MATCHALL "0x" count_list "${bytes}")
list(LENGTH count_list size)
string(REGEX REPLACE "::[^:]*$" "" ns "${NAME}")
string(REGEX REPLACE "^.*::" "" short "${NAME}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_text.cmake; do not edit.\n#include <string_view>\n\nnamespace ${ns} {\nnamespace {\nconstexpr char bytes[] = {\n    ${bytes}0x00};\n}  // namespace\nextern const std::string_view ${short};\nconst std::string_view ${short}{bytes, ${size}};\n}  // namespace ${ns}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
