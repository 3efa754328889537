# Regenerates the DBC and fails when the shipped one differs from it, or when a
# signal's numbers use exponent notation (some readers then drop the signal).
#   cmake -DGENERATOR=<quilo_dbc> -DSHIPPED=<file> -DOUT=<file> -P CheckShipped.cmake
execute_process(COMMAND "${GENERATOR}" --out "${OUT}" RESULT_VARIABLE code ERROR_VARIABLE err TIMEOUT 60)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "quilo_dbc exited with ${code}: ${err}")
endif()
foreach(file "${OUT}" "${SHIPPED}")
  file(STRINGS "${file}" signals REGEX "^ SG_ ")
  foreach(line IN LISTS signals)
    string(REGEX REPLACE "\"[^\"]*\"" "" numbers "${line}")
    if(numbers MATCHES "[0-9.][eE][-+]?[0-9]")
      message(FATAL_ERROR "${file}: a number in exponent notation, write plain decimals:\n${line}")
    endif()
  endforeach()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${SHIPPED}" "${OUT}" RESULT_VARIABLE differs)
if(differs)
  execute_process(COMMAND diff -u "${SHIPPED}" "${OUT}" OUTPUT_VARIABLE diff)
  message(FATAL_ERROR "${SHIPPED} differs from what the code generates (${OUT}); "
                      "regenerate it with quilo_dbc --out and commit it:\n${diff}")
endif()
