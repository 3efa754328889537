# Sourced by the build scripts: how many compile jobs to run. CMake's own
# CMAKE_BUILD_PARALLEL_LEVEL when set, else the cores this process may run on
# (nproc honours taskset and the container's CPU set, unlike the core count).
build_jobs() {
  echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}
