# Writes the dynamic list of the executable: every name the window module leaves undefined, that
# is every name it takes from the process when it is loaded. The linker exports those of them that
# the executable defines and no other, so the program's start does not map and search a symbol
# table of the whole program.
#   cmake -DNM=<nm> -DMODULE=<kelvanore-window.so> -DOUTPUT=<list> -P window_imports.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the undefined names of ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  # "name@VERSION U" or "name U": the name without its version.
  string(REGEX MATCH "^[^ @]+" name "${line}")
  if(name)
    list(APPEND names "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(text "{\n")
foreach(name IN LISTS names)
  string(APPEND text "  ${name};\n")
endforeach()
string(APPEND text "};\n")
# Left as it is when unchanged, so that the executable is not linked again for nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}" @ONLY)
