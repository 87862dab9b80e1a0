# Installs the library into a staging root the way the device image is
# staged (--prefix /usr, whatever prefix the build was configured with),
# asks pkg-config for the flags, builds the C application with them and runs
# it against the staged copy.
# cmake -DBUILD_DIR= -DSTAGE= -DPKG_CONFIG= -DCC= [-DSANITIZE=] -DSOURCE= [-DEMULATOR=a|b] -P pkgconfig_test.cmake

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${STAGE}")
run_or_fail("staged install"
  ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD_DIR} --component libperiph
    --prefix /usr)

file(GLOB_RECURSE pc_files "${STAGE}/*/libperiph.pc")
list(LENGTH pc_files n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one libperiph.pc in the stage, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)

# No sysroot is given: the .pc itself must lead to the staged files.
set(pkg ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
  ${PKG_CONFIG})
run_or_fail("pkg-config --modversion" ${pkg} --modversion libperiph)
string(STRIP "${output}" version)
if(NOT version STREQUAL "0.3")
  message(FATAL_ERROR "libperiph.pc gives version '${version}'")
endif()
run_or_fail("pkg-config --cflags --libs" ${pkg} --cflags --libs libperiph)
string(STRIP "${output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
if(NOT flags MATCHES "-lperiph")
  message(FATAL_ERROR "pkg-config gives no -lperiph: ${flags}")
endif()
# The directories it names are the staged ones, not the configured prefix.
foreach(flag_file IN ITEMS "-I:periph.h" "-L:libperiph.so")
  string(REPLACE ":" ";" pair "${flag_file}")
  list(GET pair 0 opt)
  list(GET pair 1 wanted)
  set(hit FALSE)
  foreach(f IN LISTS flags)
    if(f MATCHES "^${opt}(.*)$")
      if(EXISTS "${CMAKE_MATCH_1}/${wanted}")
        set(hit TRUE)
      endif()
    endif()
  endforeach()
  if(NOT hit)
    message(FATAL_ERROR "pkg-config names no directory holding ${wanted}: ${flags}")
  endif()
endforeach()

set(extra)
if(SANITIZE)
  set(extra -fsanitize=${SANITIZE})
endif()
set(client ${STAGE}/c_client)
run_or_fail("compiling the C application"
  ${CC} -std=c90 -pedantic-errors -Wall -Wextra -Werror ${extra} ${SOURCE} -o ${client} ${flags})

# The library directory, from the staged library itself.
file(GLOB_RECURSE libs "${STAGE}/*/libperiph.so")
get_filename_component(lib_dir "${libs}" DIRECTORY)
if(EMULATOR)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  set(command ${emulator} -E LD_LIBRARY_PATH=${lib_dir} ${client})
else()
  set(command ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${client})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "0 failure(s)\n")
  message(FATAL_ERROR "the C application failed (${rc}):\n${out}\n${err}")
endif()
message(STATUS "C application built with: ${flags}")
