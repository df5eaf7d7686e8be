# Helpers that keep the folder CMakeLists files to a line or two.

function(tovel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

# Adds every direct sub-folder of DIR (or DIR itself) that has a CMakeLists.txt.
function(tovel_add_folders dir)
  set(root ${PROJECT_SOURCE_DIR}/${dir})
  if(EXISTS ${root}/CMakeLists.txt)
    add_subdirectory(${root})
    return()
  endif()
  tovel_add_child_folders(${root})
endfunction()

# Adds the sub-folders of ROOT (default: the current folder) as tovel_add_folders does, so a folder
# with a library of its own still picks up the libraries of the folders inside it.
function(tovel_add_child_folders)
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(root ${ARGV0})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child})
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      else()
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${child})
        tovel_add_folders(${rel})
      endif()
    endif()
  endforeach()
endfunction()

# tovel_library(<name> [DEPS targets...] [PRIVATE_DEPS targets...] [FLOAT_EXACT])
# One static library tovel_<name> from the *.cpp files of the current folder.
# Headers are included as "<folder path under src>/<file>.hpp".
function(tovel_library name)
  cmake_parse_arguments(A "FLOAT_EXACT" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(tovel_${name} STATIC ${srcs})
    target_include_directories(tovel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tovel_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    tovel_warnings(tovel_${name})
    if(A_FLOAT_EXACT)
      target_compile_options(tovel_${name} PRIVATE -ffp-contract=off)
    endif()
  else()
    add_library(tovel_${name} INTERFACE)
    target_include_directories(tovel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tovel_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tovel_tests(<name> LIBS targets... [LABELS labels...] [TIMEOUT seconds] [RESOURCE_LOCK name])
# RESOURCE_LOCK keeps the program's tests from running at the same time as each other (tests that
# share one thing of the machine, such as the X display's clipboard).
# One GoogleTest program tests_<name> from the *_test.cpp files of the current folder;
# the other *.cpp files of the folder are shared fixtures.
function(tovel_tests name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tests_${name} ${srcs})
  target_include_directories(tests_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tests_${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tovel_warnings(tests_${name})
  # Tests never reach the internet: an https download (a speech model, say) meets a refused proxy
  # at once. Loopback test servers speak plain http and are not affected.
  set(properties LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "https_proxy=http://127.0.0.1:9")
  if(A_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  # From the build folder: a test that finds its fixtures beside its source through __FILE__ gets
  # a path relative to it when the compiler cache rewrites paths (CCACHE_BASEDIR).
  gtest_discover_tests(tests_${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# tovel_bench(<name> SOURCES files... LIBS targets...)
function(tovel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  tovel_warnings(bench_${name})
endfunction()
