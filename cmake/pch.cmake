# Precompiled headers for the heavy third-party headers (JSON, fmt, the standard library, and
# GoogleTest for the tests). Two headers are built per preset — one for the product's code, one
# for the tests — and every other target reuses one of them instead of parsing the same headers
# again in each source file. Applied after all targets exist, so new targets get it for free.
#
# GCC only uses a precompiled header built with the same options, and every target here shares
# the preset's options, so reuse is safe; a header it cannot use is parsed as usual (-Winvalid-pch
# makes that visible).
option(DROVELIN_PCH "precompile the heavy third-party headers" ON)

set(DROVELIN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <stop_token> <string> <string_view>
  <thread> <unordered_map> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(drovelin_apply_pch)
  if(NOT DROVELIN_PCH)
    return()
  endif()
  add_library(drovelin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(drovelin_pch PRIVATE thirdparty)
  target_precompile_headers(drovelin_pch PRIVATE ${DROVELIN_PCH_HEADERS})
  add_library(drovelin_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(drovelin_test_pch PRIVATE thirdparty GTest::gtest)
  target_precompile_headers(drovelin_test_pch PRIVATE ${DROVELIN_PCH_HEADERS} <gtest/gtest.h>)

  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT libs)
        continue()  # generated data (embedded files): nothing to parse
      endif()
      if(libs MATCHES "GTest::")
        target_precompile_headers(${t} REUSE_FROM drovelin_test_pch)
      else()
        target_precompile_headers(${t} REUSE_FROM drovelin_pch)
      endif()
    endforeach()
  endforeach()
endfunction()
