# One static library per component: headers under include/, sources under src/.
set(ORVANE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# Results that must match bit for bit never depend on contraction.
add_compile_options(-ffp-contract=off)

# Precompiled headers: what most files of a target include is parsed once for
# the target instead of once per file. Every test program precompiles the
# test framework, fmt, the test kit and the standard headers below; a test
# program or a library adds its own heavy headers with PRECOMPILE (a header
# reached by even a fifth of the files pays: loading a precompiled header
# costs a fraction of a second, parsing orvane_core/machine.h several). The
# headers are included into every C++ file of the target before its own
# first line, so a file's code sees their names too. A file built with
# options of its own (a different -f flag, say) cannot use the target's
# header: give it SKIP_PRECOMPILE_HEADERS.
set(ORVANE_PRECOMPILE_STANDARD <algorithm> <array> <cstdint> <cstring> <filesystem> <functional> <map>
    <memory> <optional> <string> <string_view> <utility> <vector> <fmt/format.h>)
set(ORVANE_PRECOMPILE_TESTS <gtest/gtest.h> testkit/testkit.h)

# orvane_precompile(target headers...): <name> or name, both found on the
# target's include path.
function(orvane_precompile target)
  set(headers)
  foreach(header ${ARGN})
    if(header MATCHES "^<(.*)>$")
      # A bare ">" would end the generator expression early.
      set(header "<${CMAKE_MATCH_1}$<ANGLE-R>")
    else()
      set(header "\"${header}\"")
    endif()
    # Only for C++: a C file of a test program gets no precompiled header.
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

function(orvane_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PRECOMPILE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT sources)
    # Nothing built yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ORVANE_WARNINGS}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PRECOMPILE)
    orvane_precompile(${name} ${ORVANE_PRECOMPILE_STANDARD} ${ARG_PRECOMPILE})
  endif()
endfunction()

# Test programs are linked to a fixed address instead of as position-
# independent programs. A sanitized test program holds millions of absolute
# addresses (the sanitizers' records of every check and global), which the
# loader would otherwise rewrite in every process it starts, about a third of
# a test process's start-up and so a good part of the suite's time, as CTest
# starts one process per test. The address leaves the first megabytes free
# (a recompiled module may be placed there) and stays below the sanitizer's
# shadow memory. The product itself stays position-independent.
include(CheckLinkerFlag)
check_linker_flag(CXX "-no-pie;-Wl,--image-base=0x10000000" ORVANE_HAVE_IMAGE_BASE)
if(ORVANE_HAVE_IMAGE_BASE)
  set(ORVANE_TEST_LINK_FIXED -no-pie -Wl,--image-base=0x10000000)
else()
  set(ORVANE_TEST_LINK_FIXED "")
endif()

# A GoogleTest program for one component, every test registered with CTest
# except those matching EXCLUDE (a gtest filter pattern), which the folder
# registers itself (for example to run them in a process of their own).
function(orvane_test_program name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;ENVIRONMENT;PRECOMPILE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(STATUS "${name}: no test sources yet")
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvane-testkit GTest::gtest GTest::gmock GTest::gtest_main)
  orvane_precompile(${name} ${ORVANE_PRECOMPILE_STANDARD} ${ORVANE_PRECOMPILE_TESTS} ${ARG_PRECOMPILE})
  if(ORVANE_TEST_LINK_FIXED)
    target_link_options(${name} PRIVATE ${ORVANE_TEST_LINK_FIXED})
  endif()
  set(filter "")
  if(ARG_EXCLUDE)
    set(filter TEST_FILTER "-${ARG_EXCLUDE}")
  endif()
  # Files a test's program keeps in the user's cache folder (the Vulkan
  # pipeline caches) go to the build tree instead.
  set(environment "ASAN_OPTIONS=allow_user_segv_handler=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
      "XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/test-cache")
  if(ARG_ENVIRONMENT)
    list(APPEND environment ${ARG_ENVIRONMENT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter}
    PROPERTIES ENVIRONMENT "${environment}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # After the discovered tests are added: the costs of the long ones.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/tests/long_tests.cmake)
endfunction()

# Folders of the checkout given to a program as compile definitions
# (FOO="${PROJECT_SOURCE_DIR}/...", BAR="$<TARGET_FILE:baz>") would put the
# checkout's own path on the command line of every file of the target, and
# the compiler cache, which keys files on their command lines, would serve
# nothing built in another clone. Called once at the end of the top-level
# list file, this moves every such definition, of every target below
# `directory`, into the header "build_paths.h" of the target's own generated
# include folder: the few files that use one of them include that header,
# the rest no longer carry the path.
function(orvane_move_path_definitions directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      continue()
    endif()
    set(kept "")
    set(lines "")
    foreach(definition IN LISTS definitions)
      set(value "")
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
        set(name ${CMAKE_MATCH_1})
        set(value "${CMAKE_MATCH_2}")
      endif()
      string(REGEX REPLACE "^\"" "" bare "${value}")
      set(is_path FALSE)
      foreach(prefix "${PROJECT_SOURCE_DIR}/" "${PROJECT_BINARY_DIR}/" "$<TARGET_FILE:" "$<TARGET_PROPERTY:")
        string(FIND "${bare}" "${prefix}" at)
        if(at EQUAL 0)
          set(is_path TRUE)
        endif()
      endforeach()
      if(is_path)
        # On the command line the name stays defined, to a word that names
        # the header: a file that forgot it fails to build where it uses the
        # value, and its #ifdef still holds.
        list(APPEND kept "${name}=${name}_is_in_build_paths_h")
        string(APPEND lines "#undef ${name}\n#define ${name} ${value}\n")
      else()
        list(APPEND kept "${definition}")
      endif()
    endforeach()
    if(lines STREQUAL "")
      continue()
    endif()
    set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${kept}")
    set(folder ${PROJECT_BINARY_DIR}/build-paths/${target})
    file(GENERATE OUTPUT ${folder}/build_paths.h
         CONTENT "#pragma once\n// Generated by CMake: the files and folders of this build that ${target} reads.\n${lines}"
         TARGET ${target})
    set_property(TARGET ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${folder})
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    orvane_move_path_definitions(${child})
  endforeach()
endfunction()
