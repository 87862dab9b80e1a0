# What goes onto the device finds no C++ runtime there, only the C library.
# The deliverables use C++ as a language (constexpr tables, std::array,
# RAII inside a function) and nothing that needs libstdc++ or libgcc_s:
# no exceptions, no RTTI, no guarded static locals. Linking without the
# default libraries turns any slip (operator new, a std::string, an
# iostream) into a link error rather than a NEEDED entry found on the
# device.
#
# The sanitizer builds bring their own runtimes, which do need the C++
# runtime; there the deliverables only drop what they do not use.
function(bsp_deliverable target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  if(BSP_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  else()
    # libgcc stays, statically: the compiler's helpers (64-bit division on
    # MIPS, for one) belong inside the binary.
    target_link_options(${target} PRIVATE -nodefaultlibs)
    target_link_libraries(${target} PRIVATE c gcc)
  endif()
endfunction()
