# nlohmann/json is header-only and arch-independent, but Debian installs it
# under /usr/include, which a cross compiler must never search (the host's
# other headers would shadow the target's). So the target links an
# interface library whose include directory holds only a link to it.
if(TARGET vboard_json)
  return()
endif()
find_path(VBOARD_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(json_shim ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${json_shim})
file(CREATE_LINK ${VBOARD_JSON_DIR}/nlohmann ${json_shim}/nlohmann SYMBOLIC)
add_library(vboard_json INTERFACE)
target_include_directories(vboard_json SYSTEM INTERFACE ${json_shim})
