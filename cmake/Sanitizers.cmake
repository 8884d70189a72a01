# Builds and runs the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of its own: the host driver image, the
# platform model and every test, instrumented. The driver image is loaded
# afresh per boot; it takes the sanitizer runtime from the test executable.
#
#   cmake -DSOURCE_DIR=<repo> -DBINARY_DIR=<tree> [-DJOBS=n] -P cmake/Sanitizers.cmake
#
# The image build, the firmware run under QEMU and the fuzz targets (which
# build their own sanitized binaries) are left out.
if(NOT SOURCE_DIR OR NOT BINARY_DIR)
  message(FATAL_ERROR "Sanitizers.cmake needs -DSOURCE_DIR=... and -DBINARY_DIR=...")
endif()
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(excluded "fuzz|firmware|qemu|sanitizer_suite|x64_builds_for_image|image\\.")

# Any report ends the test that caused it, with its stack.
set(ENV{ASAN_OPTIONS} "abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1")
set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "sanitizer suite: ${what} failed (${result})")
  endif()
endfunction()

run_step("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
         -DSETUP_MIRROR_SANITIZE=ON -DSETUP_MIRROR_BUILD_IMAGE=OFF -DSETUP_MIRROR_BUILD_BENCH=OFF
         # -O1 with line tables: readable reports, and a cold build that fits CI's two cores.
         -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
run_step("build" ${CMAKE_COMMAND} --build ${BINARY_DIR} -j ${JOBS})
run_step("tests" ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY_DIR} --output-on-failure -j ${JOBS} -E ${excluded})
