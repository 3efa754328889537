# Registers a test that runs inside a User-Mode Linux guest with the kernel's CAN
# stack (scripts/kernel/run.sh), labelled "kernel".
# sph_add_kernel_test(<name> [VCAN ifaces] [TIMEOUT seconds] COMMAND cmd args...)
# The entry is skipped with the reason where the guest cannot start, and in the
# sanitizer builds: a UML guest gives a process 512 GiB of address space, where
# neither ASan's shadow memory nor TSan's heap fits.
function(sph_add_kernel_test name)
  cmake_parse_arguments(ARG "" "VCAN;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(SPH_SANITIZER STREQUAL "")
    set(vcan)
    if(ARG_VCAN)
      set(vcan --vcan ${ARG_VCAN})
    endif()
    add_test(NAME ${name}
             COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/kernel/run.sh" ${vcan} --timeout ${ARG_TIMEOUT} -- ${ARG_COMMAND})
  else()
    add_test(NAME ${name}
             COMMAND "${CMAKE_COMMAND}" -E echo
                     "SKIPPED: no kernel CAN bench under ${SPH_SANITIZER} sanitizer: the guest's 512 GiB address space holds neither ASan's shadow nor TSan's heap")
  endif()
  # The guest takes two cores while it runs; its own limit is below ctest's.
  math(EXPR ctest_limit "${ARG_TIMEOUT} + 60")
  set_tests_properties(${name} PROPERTIES LABELS kernel SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "SKIPPED: no kernel CAN bench"
                                          PROCESSORS 2 TIMEOUT ${ctest_limit})
endfunction()
