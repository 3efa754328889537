# sph_add_field_log_case(<name> <dir>): the field-log case in <dir> (frames.log,
# expected.csv, and options.txt with its tree, commands, map, interval and
# tolerances when it has any) as the ctest
# entry "field_log.<name>": sensor_rig replays the log in virtual time and
# compares the nodes' outputs with expected.csv, and writes a JUnit report
# beside the build's other test output.
function(sph_add_field_log_case name dir)
  foreach(file frames.log expected.csv)
    if(NOT EXISTS "${dir}/${file}")
      message(FATAL_ERROR "field-log case ${name}: ${dir} has no ${file}")
    endif()
  endforeach()
  add_test(NAME field_log.${name}
           COMMAND field_log_case $<TARGET_FILE:sensor_rig> "${dir}" "${CMAKE_CURRENT_BINARY_DIR}/${name}.junit.xml")
  set_tests_properties(field_log.${name} PROPERTIES TIMEOUT 120 LABELS field_log)
endfunction()

# Every folder of <root> is a case.
function(sph_add_field_log_cases root)
  # New folders count at the next build, not only at the next configure.
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/*")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}")
      get_filename_component(name "${entry}" NAME)
      sph_add_field_log_case(${name} "${entry}")
    endif()
  endforeach()
endfunction()
