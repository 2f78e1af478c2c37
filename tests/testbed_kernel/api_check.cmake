# Compiles each api/*.c (syntax only, as kernel C with the kernel's
# -Werror=implicit-function-declaration) against every series of the
# stand-in; its first line names the series it must build on ("// builds:
# 4.19 6.1"), and on every other it must fail.
#   cmake -DCC=<compiler> -DINCLUDE=<testbed/kernel/include> "-DSERIES=4.19;6.1" -P api_check.cmake
file(GLOB snippets ${CMAKE_CURRENT_LIST_DIR}/api/*.c)
set(bad "")
foreach(src ${snippets})
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} first LIMIT_COUNT 1)
  string(REGEX REPLACE "^// builds: *" "" want "${first}")
  string(REPLACE " " ";" want "${want}")
  foreach(v ${SERIES})
    string(REPLACE "." ";" parts ${v})
    list(GET parts 0 major)
    list(GET parts 1 minor)
    math(EXPR code "(${major} << 16) + (${minor} << 8)")
    execute_process(COMMAND ${CC} -std=gnu11 -fsyntax-only -Werror=implicit-function-declaration
                            -Werror=implicit-int -DKSUB_LINUX_VERSION_CODE=${code} -I${INCLUDE} ${src}
                    RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE out)
    list(FIND want ${v} i)
    if(i GREATER -1 AND r)
      list(APPEND bad "${name} does not build on ${v}:\n${out}")
    elseif(i EQUAL -1 AND NOT r)
      list(APPEND bad "${name} builds on ${v}, whose kernel lacks it")
    endif()
  endforeach()
endforeach()
list(LENGTH snippets n)
if(bad)
  list(JOIN bad "\n" bad)
  message(FATAL_ERROR "${bad}")
endif()
message(STATUS "${n} interfaces: each builds on its series only")
