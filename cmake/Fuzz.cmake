# libFuzzer targets: clang on the host only (the fuzz preset). Each joins
# the fuzzers target, and a short fixed-seed run of it in the suite keeps
# it alive; longer campaigns run it by hand.
#   bsp_fuzzer(NAME SOURCES src... [LIBRARIES lib...] [INCLUDES dir...]
#              RUNS n MAX_LEN bytes)
add_custom_target(fuzzers)

function(bsp_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RUNS;MAX_LEN" "SOURCES;LIBRARIES;INCLUDES")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  add_dependencies(fuzzers ${name})
  add_test(NAME ${name}_smoke COMMAND ${name} -runs=${arg_RUNS} -seed=1 -max_len=${arg_MAX_LEN})
endfunction()
