# The Windows build's libraries (included by the top-level CMakeLists.txt
# when cross-building with cmake/mingw-w64.cmake). Debian packages no mingw
# build of Boost, {fmt} or GoogleTest, but their sources serve: Boost's
# header-only libraries and Boost.JSON/URL compiled once from their src.hpp,
# {fmt} compiled once from its headers (cmake/fmt_impl.cc), GoogleTest from
# the googletest source package. The programs are linked statically
# (libstdc++, libgcc, winpthread, libgcrypt), so each .exe runs alone,
# without DLLs beside it.

# The modules built for Windows so far. Left out until their Windows files
# exist: none.
set(VELPADRO_WINDOWS_MODULES base records config errreport logfile net nettest service printing update
    appapi hub
    tray status apiproxy netcheck settingsui app)
# Tests left out of the Windows build for now (a path's end): print_test
# calls POSIX itself (mkdtemp, setenv, shell scripts): its Windows side is
# print_windows_test.cc. hub's client_test checks the state folder's POSIX
# mode, and under Wine its check that finished jobs left no pending file
# sometimes runs before the file is gone (the heartbeat it waits for can
# come first). settingsui's app_test is not yet tried with nettest's HTTP
# server under Wine.
set(VELPADRO_PENDING_TESTS print_test.cc hub/client_test.cc settingsui/app_test.cc)

# Boost's and {fmt}'s headers from the host, through a folder that holds
# only them: adding /usr/include itself would let glibc's headers in.
set(host_include ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir boost fmt)
  if(NOT EXISTS ${host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

add_compile_definitions(
  # Windows 10 and later; Unicode (W) forms of the API by default.
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# GCC 12's libstdc++ for mingw defines type_info::operator== both inline in
# <typeinfo> (under C++23) and out of line in the static library (GCC bug
# 110572, fixed in later releases): a program whose code keeps an
# out-of-line copy (net/dial.cc does) fails to link with "multiple
# definition". The two are the same comparison, so the linker may keep
# either.
add_link_options(-Wl,--allow-multiple-definition)

add_library(vp_boost_headers INTERFACE)
target_include_directories(vp_boost_headers SYSTEM INTERFACE ${host_include})
target_link_libraries(vp_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS vp_boost_headers)

set(src_dir ${PROJECT_BINARY_DIR}/generated-src)
file(MAKE_DIRECTORY ${src_dir})
foreach(lib json url)
  file(WRITE ${src_dir}/boost_${lib}.cc.in "#include <boost/${lib}/src.hpp>\n")
  configure_file(${src_dir}/boost_${lib}.cc.in ${src_dir}/boost_${lib}.cc COPYONLY)
  add_library(vp_boost_${lib} STATIC ${src_dir}/boost_${lib}.cc)
  target_link_libraries(vp_boost_${lib} PUBLIC vp_boost_headers)
  add_library(Boost::${lib} ALIAS vp_boost_${lib})
endforeach()

# {fmt} compiled once (cmake/fmt_impl.cc) rather than header-only: in
# header-only mode every unit that formats compiles its whole
# implementation again, about three CPU seconds each.
add_library(vp_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_impl.cc)
target_include_directories(vp_fmt SYSTEM PUBLIC ${host_include})
add_library(fmt::fmt ALIAS vp_fmt)

# Ed25519 (libgcrypt-mingw-w64-dev), linked statically.
find_library(VELPADRO_GCRYPT NAMES libgcrypt.a REQUIRED)
find_library(VELPADRO_GPG_ERROR NAMES libgpg-error.a REQUIRED)
set(VELPADRO_GCRYPT_LIBRARIES ${VELPADRO_GCRYPT} ${VELPADRO_GPG_ERROR})

# GoogleTest and GoogleMock from Debian's source package.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Its own CMakeLists.txt names the GTest:: targets.
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
