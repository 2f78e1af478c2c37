# The build's revision, from the git checkout: sets ZARN_REVISION (a commit
# count), ZARN_WC_REVISION (count-hash) and ZARN_LAST_CHANGED (the last commit's
# date as git log prints it). Outside a checkout they read 0, 0-unknown and
# unknown. Expects SOURCE_DIR. The programs' banners and the packages' version
# both come from here.

set(ZARN_REVISION "0")
set(ZARN_WC_REVISION "0-unknown")
set(ZARN_LAST_CHANGED "unknown")

find_program(GIT_EXE git)
if(GIT_EXE)
  execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} rev-list --count HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE res ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(res EQUAL 0 AND NOT out STREQUAL "")
    set(ZARN_REVISION "${out}")
    execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} rev-parse --short HEAD
                    OUTPUT_VARIABLE hash RESULT_VARIABLE res2 ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(res2 EQUAL 0)
      set(ZARN_WC_REVISION "${ZARN_REVISION}-${hash}")
    endif()
    execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} log -1 --format=%cd --date=default
                    OUTPUT_VARIABLE date RESULT_VARIABLE res3 ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(res3 EQUAL 0 AND NOT date STREQUAL "")
      set(ZARN_LAST_CHANGED "${date}")
    endif()
  endif()
endif()
