# Writes the build stamp header from the git checkout at build time.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildStamp.cmake
# The header is only rewritten when its content changes, so an unchanged
# revision does not rebuild anything.

set(rev "0")
set(wc_rev "0-unknown")
set(last_changed "unknown")

find_program(GIT_EXE git)
if(GIT_EXE)
  execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} rev-list --count HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE res ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(res EQUAL 0 AND NOT out STREQUAL "")
    set(rev "${out}")
    execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} rev-parse --short HEAD
                    OUTPUT_VARIABLE hash RESULT_VARIABLE res2 ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(res2 EQUAL 0)
      set(wc_rev "${rev}-${hash}")
    endif()
    execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} log -1 --format=%cd --date=default
                    OUTPUT_VARIABLE date RESULT_VARIABLE res3 ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(res3 EQUAL 0 AND NOT date STREQUAL "")
      set(last_changed "${date}")
    endif()
  endif()
endif()

set(content "// Generated at build time; do not edit.
#pragma once
#define ZARN_BUILD_REVISION \"${rev}\"
#define ZARN_BUILD_WC_REVISION \"${wc_rev}\"
#define ZARN_BUILD_LAST_CHANGED \"${last_changed}\"
")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
