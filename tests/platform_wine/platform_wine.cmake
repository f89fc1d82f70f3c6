# The platform layer's checks (platform_check.cpp, no Qt, no GTest): natively, and cross-compiled
# with MinGW-w64 and run under Wine when both are installed.
add_executable(platform_check ${CMAKE_CURRENT_LIST_DIR}/platform_check.cpp)
target_link_libraries(platform_check PRIVATE platform)
add_test(NAME platform_check COMMAND platform_check)
set_tests_properties(platform_check PROPERTIES TIMEOUT 300)

if(WIN32)
  target_link_libraries(platform_check PRIVATE version)
  # The launcher's resource file, which the check reads back, as cross/CMakeLists.txt builds it.
  set(app ${PROJECT_SOURCE_DIR}/app)
  add_executable(resource_probe WIN32 ${CMAKE_CURRENT_LIST_DIR}/cross/resource_probe.cpp ${app}/launcher.rc
                                ${app}/launcher.manifest)
  set_source_files_properties(${app}/launcher.rc PROPERTIES
    INCLUDE_DIRECTORIES "${app};${PROJECT_SOURCE_DIR}/resources")
  add_dependencies(platform_check resource_probe)
  return()  # the native run above is the Windows run
endif()

find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
find_program(WINESERVER_PROGRAM NAMES wineserver64 wineserver PATHS /usr/lib/wine)
# The sanitizer builds leave the Windows run to the development build's suite.
if(PATCHER_SANITIZE OR PATCHER_FUZZ)
  return()
endif()
if(MINGW_CXX AND WINE_PROGRAM AND WINESERVER_PROGRAM)
  include(ExternalProject)
  set(cross_dir ${CMAKE_CURRENT_BINARY_DIR}/platform_check_mingw)
  ExternalProject_Add(platform_check_mingw
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/cross
    BINARY_DIR ${cross_dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DLAUNCHER_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${cross_dir}/platform_check.exe)
  add_test(NAME platform_check_wine
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_under_wine.sh ${WINE_PROGRAM} ${WINESERVER_PROGRAM}
            ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix ${cross_dir}/platform_check.exe)
else()
  add_test(NAME platform_check_wine
    COMMAND sh -c "echo 'SKIP: the Windows platform checks need x86_64-w64-mingw32-g++-posix and wine64 (Debian: g++-mingw-w64-x86-64-posix, wine64)'; exit 77")
endif()
set_tests_properties(platform_check_wine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
