# Shared build helpers.
include(GoogleTest)
find_package(GTest REQUIRED)

set(VAULT_TEST_LEAK_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/test_leak_suppressions.cpp)

# Warnings for targets built from our own sources.
function(vault_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # A source compiled in a batch counts as a header to gcc's check that types
  # of a header's classes do not come from an anonymous namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(VAULT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Every *_test.cpp in DIR goes into one test program NAME linked with LIBS;
# CTest lists each test by its own name. Files named in ALONE replace
# process-wide hooks (the global allocator) and become programs of their own,
# NAME_<file>. SOURCES are further sources of the main program. Every program
# gets the leak checker's list of desktop libraries' one-time allocations.
# COST orders the tests before cheaper ones (a fresh checkout has no timings).
# Usage: vault_add_tests(DIR <dir> NAME <name> LIBS <libs...> [ALONE <files...>]
#                        [SOURCES <files...>] [COST <n>])
function(vault_add_tests)
  cmake_parse_arguments(ARG "" "DIR;NAME;COST" "LIBS;ALONE;SOURCES" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  set(programs)
  set(shared)
  foreach(src ${test_sources})
    get_filename_component(file ${src} NAME)
    if(file IN_LIST ARG_ALONE)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${ARG_NAME}_${stem} ${src} ${VAULT_TEST_LEAK_SUPPRESSIONS})
      list(APPEND programs ${ARG_NAME}_${stem})
    else()
      list(APPEND shared ${src})
    endif()
  endforeach()
  add_executable(${ARG_NAME} ${shared} ${ARG_SOURCES} ${VAULT_TEST_LEAK_SUPPRESSIONS})
  list(APPEND programs ${ARG_NAME})
  # Sanitized code runs several times slower.
  set(timeout 300)
  if(VAULT_SANITIZE)
    set(timeout 900)
  endif()
  foreach(target ${programs})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      VAULT_VECTORS_DIR="${VAULT_VECTORS_DIR}"
      VAULT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VAULT_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Test code itself needs no optimisation; compiling it without is far quicker.
    target_compile_options(${target} PRIVATE -O0)
    vault_warnings(${target})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout} COST ${ARG_COST})
  endforeach()
endfunction()

# Every *.cpp in DIR becomes one Google Benchmark program linked with LIBS.
function(vault_add_benchmarks)
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  file(GLOB bench_sources CONFIGURE_DEPENDS "${ARG_DIR}/*_bench.cpp")
  foreach(src ${bench_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${ARG_PREFIX}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(${target} PRIVATE VAULT_VECTORS_DIR="${VAULT_VECTORS_DIR}")
    vault_warnings(${target})
  endforeach()
endfunction()

# npm PACKAGES installed at test time into <build>/node/<NAME>: a test
# <NAME>_npm_install that sets up the fixture <NAME>_npm. DIR_VAR, when given,
# receives the folder. Needs VAULT_NPM (find_program).
# Usage: vault_node_packages(NAME <name> [DIR_VAR <var>] PACKAGES <pkg@ver...>)
function(vault_node_packages)
  cmake_parse_arguments(ARG "" "NAME;DIR_VAR" "PACKAGES" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/node/${ARG_NAME})
  add_test(NAME ${ARG_NAME}_npm_install
    COMMAND ${VAULT_NPM} install --prefix ${dir} --no-audit --no-fund
            --no-package-lock --loglevel=error ${ARG_PACKAGES})
  set_tests_properties(${ARG_NAME}_npm_install PROPERTIES FIXTURES_SETUP ${ARG_NAME}_npm TIMEOUT 300)
  if(ARG_DIR_VAR)
    set(${ARG_DIR_VAR} ${dir} PARENT_SCOPE)
  endif()
endfunction()
