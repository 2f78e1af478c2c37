# ctest driver: configure and build the fuzz target with clang, then run it
# from the seeds kept with the sources.
#   cmake -DSRC=<this dir> -DBIN=<build dir> [-DRUNS=n] -P run.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${BIN} -DCMAKE_CXX_COMPILER=clang++
                RESULT_VARIABLE r OUTPUT_QUIET)
if(r)
  message(FATAL_ERROR "configure failed (${r})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BIN} -j2 RESULT_VARIABLE r)
if(r)
  message(FATAL_ERROR "build failed (${r})")
endif()
if(NOT RUNS)
  set(RUNS 20000)
endif()
# libFuzzer adds what it finds to the corpus directory: a copy in the build
# tree, started from the seeds. JSON's own tokens guide the mutations.
file(REMOVE_RECURSE ${BIN}/corpus)
file(COPY ${SRC}/../fuzz/seeds/ DESTINATION ${BIN}/corpus)
set(ENV{ASAN_OPTIONS} "detect_leaks=1")
execute_process(COMMAND ${BIN}/report_fuzz_results -runs=${RUNS} -seed=1 -max_len=8192 -timeout=20
                        -dict=${SRC}/../fuzz/json.dict -artifact_prefix=${BIN}/ ${BIN}/corpus RESULT_VARIABLE r)
if(r)
  message(FATAL_ERROR "fuzz run failed (${r})")
endif()
