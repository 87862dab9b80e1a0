# The host uses Debian's packaged GoogleTest; the cross build compiles it from
# the source tree Debian ships, since there is no mipsel libgtest to link.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The tests the tsan preset builds (target tsan_tests) and runs (label
# tsan): the kernel model's and the modules', which have no interposer in
# them. Takes what gtest_discover_tests takes, but PROPERTIES.
add_custom_target(tsan_tests)
function(bsp_tsan_tests target)
  gtest_discover_tests(${target} ${ARGN} PROPERTIES LABELS tsan)
  add_dependencies(tsan_tests ${target})
endfunction()
