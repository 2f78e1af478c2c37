# Writes debian/changelog for the revision being built, so the packages carry
# the same revision the programs print with -V. dpkg-buildpackage reads the
# changelog before anything else runs, so this comes first:
#   cmake -DSOURCE_DIR=. -P cmake/DebianChangelog.cmake
# The entry's date is the last commit's, so two builds of one revision write
# the same file.

include(${CMAKE_CURRENT_LIST_DIR}/ZarnRevision.cmake)

set(date "Thu, 01 Jan 1970 00:00:00 +0000")
if(GIT_EXE AND NOT ZARN_REVISION STREQUAL "0")
  execute_process(COMMAND ${GIT_EXE} -C ${SOURCE_DIR} log -1 --format=%cD
                  OUTPUT_VARIABLE out RESULT_VARIABLE res ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(res EQUAL 0 AND NOT out STREQUAL "")
    set(date "${out}")
  endif()
endif()

file(WRITE ${SOURCE_DIR}/debian/changelog
"zarn (${ZARN_REVISION}) unstable; urgency=medium

  * Revision ${ZARN_WC_REVISION}.

 -- Zarn Developers <zarn-dev@example.org>  ${date}
")
