# Runs a program and checks its exit code and output.
#   cmake -DPROGRAM=<path> [-DARGS=a|b|c] [-DWORKDIR=dir] -DEXPECT_EXIT=<code>
#         [-DSTDOUT_MATCH=regex] [-DSTDOUT_REJECT=regex] [-DSTDERR_MATCH=regex]
#         -P RunAndCheck.cmake
string(REPLACE "|" ";" args "${ARGS}")
if(NOT WORKDIR)
  set(WORKDIR ".")
endif()
execute_process(COMMAND "${PROGRAM}" ${args}
                WORKING_DIRECTORY "${WORKDIR}"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 120)
set(problems "")
if(NOT "${code}" STREQUAL "${EXPECT_EXIT}")
  string(APPEND problems "exit code ${code}, expected ${EXPECT_EXIT}\n")
endif()
if(DEFINED STDOUT_MATCH AND NOT out MATCHES "${STDOUT_MATCH}")
  string(APPEND problems "standard output does not match '${STDOUT_MATCH}'\n")
endif()
if(DEFINED STDOUT_REJECT AND out MATCHES "${STDOUT_REJECT}")
  string(APPEND problems "standard output matches '${STDOUT_REJECT}'\n")
endif()
if(DEFINED STDERR_MATCH AND NOT err MATCHES "${STDERR_MATCH}")
  string(APPEND problems "standard error does not match '${STDERR_MATCH}'\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}--- stdout ---\n${out}\n--- stderr ---\n${err}")
endif()
