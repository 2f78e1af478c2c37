# Writes the build stamp header from the git checkout at build time.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildStamp.cmake
# The header is only rewritten when its content changes, so an unchanged
# revision does not rebuild anything.

include(${CMAKE_CURRENT_LIST_DIR}/ZarnRevision.cmake)

set(content "// Generated at build time; do not edit.
#pragma once
#define ZARN_BUILD_REVISION \"${ZARN_REVISION}\"
#define ZARN_BUILD_WC_REVISION \"${ZARN_WC_REVISION}\"
#define ZARN_BUILD_LAST_CHANGED \"${ZARN_LAST_CHANGED}\"
")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
