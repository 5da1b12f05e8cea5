# Precompiled headers for the heavy third-party headers. Parsing gtest,
# gmock, Boost.JSON and {fmt} costs several seconds in each translation unit
# that includes them; each is parsed once per build instead, in two small
# anchor targets whose header the modules and the test programs reuse
# (REUSE_FROM: their flags match, and -Winvalid-pch, which CMake adds, turns
# a header that g++ refuses into an error under VELPADRO_WERROR).
#
# With ccache (CMAKE_CXX_COMPILER_LAUNCHER) a hit needs the sloppiness
# pch_defines,time_macros; it is added for the launcher here, and
# -fpch-preprocess keeps the preprocessed form ccache hashes valid.
# Off by default: measured from scratch without ccache (base_test and
# hub_test, -j2), the build with it took more CPU time than without (885 s
# against 505 s, on a loaded machine), the large header being loaded into
# every unit. Kept for measuring on a quiet machine.
option(VELPADRO_PCH "Precompile the heavy third-party headers" OFF)

set(velpadro_pch_std
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <utility> <vector>)

if(VELPADRO_PCH)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 launcher)
    if(launcher MATCHES "ccache$")
      # Added to what the environment sets at configure time.
      set(sloppiness pch_defines,time_macros)
      if(DEFINED ENV{CCACHE_SLOPPINESS} AND NOT "$ENV{CCACHE_SLOPPINESS}" STREQUAL "")
        set(sloppiness "$ENV{CCACHE_SLOPPINESS},${sloppiness}")
      endif()
      set(CMAKE_CXX_COMPILER_LAUNCHER
          ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(-fpch-preprocess)
    endif()
  endif()

  # The modules' header: Boost.JSON and {fmt}, which base/json.h and
  # base's error type bring into most files.
  add_library(vp_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cc)
  target_link_libraries(vp_lib_pch PRIVATE Boost::json fmt::fmt)
  target_precompile_headers(vp_lib_pch PRIVATE ${velpadro_pch_std} <boost/json.hpp> <fmt/format.h>)

  # The test programs' header: the same and gtest and gmock.
  add_library(vp_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cc)
  target_link_libraries(vp_test_pch PRIVATE Boost::json fmt::fmt GTest::gmock GTest::gtest)
  target_precompile_headers(vp_test_pch PRIVATE
    ${velpadro_pch_std} <boost/json.hpp> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
endif()

# velpadro_use_pch(TARGET LIB|TEST): TARGET reuses one of the headers above.
function(velpadro_use_pch target kind)
  if(NOT VELPADRO_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM vp_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM vp_lib_pch)
  endif()
endfunction()
