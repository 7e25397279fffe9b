# Shared build rules of the project.

add_compile_options(-Wall -Wextra)
# dlclose must really unload a deliverable: no STB_GNU_UNIQUE symbols.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=${ZV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZV_SANITIZE})
  # GCC's flow analysis reports false "maybe uninitialized" in instrumented library code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if(ZV_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()


# zv_static_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static, position-independent library that deliverables compile in.
function(zv_static_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# zv_deliverable(name SHARED|MODULE EXPORTS <version-script> [OUTPUT_NAME n] [SUFFIX s]
#                SOURCES ... LIBS ...)
# A shared library or loadable module that exports only what its version script names.
function(zv_deliverable name kind)
  cmake_parse_arguments(A "" "EXPORTS;OUTPUT_NAME;SUFFIX;PREFIX" "SOURCES;LIBS" ${ARGN})
  add_library(${name} ${kind} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${A_EXPORTS} -Wl,-Bsymbolic)
  # clang leaves the sanitizer runtime out of shared objects: their references stay open.
  if(NOT (ZV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${A_EXPORTS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(DEFINED A_SUFFIX)
    set_target_properties(${name} PROPERTIES SUFFIX "${A_SUFFIX}")
  endif()
  if(DEFINED A_PREFIX)
    set_target_properties(${name} PROPERTIES PREFIX "${A_PREFIX}")
  endif()
endfunction()

# zv_test(name SOURCES ... [LIBS ...] [LABELS ...] [THREADED] [FIXTURES ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. THREADED tests run in the
# ThreadSanitizer build too. FIXTURES names CTest fixtures the test requires.
function(zv_test name)
  cmake_parse_arguments(A "THREADED" "TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zvtestsupport GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set(labels ${A_LABELS})
  if(A_THREADED)
    list(APPEND labels threaded)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # A program whose tests passed but ZV_SKIP skipped some counts as skipped (zvtest.h).
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77)
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(A_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# zv_signs_plugins(target)
# The test registers plug-ins in a user plug-in folder as a download leaves them, signed for
# their version (zvtest/signed_plugin.h). The channel client loads such a file only when the
# trusted keys of its system plug-in folder verify it: a build whose folder lies in the build
# tree trusts the test publisher there (zvvcclient's tests put the key). Elsewhere the test
# cannot sign and zvtest::CanSignPlugins() is false.
function(zv_signs_plugins target)
  get_property(key GLOBAL PROPERTY ZV_TEST_PLUGIN_SIGNING_KEY)
  if(NOT key OR NOT TARGET zvplugin_sign OR NOT TARGET zvvc_system_keys)
    return()
  endif()
  target_compile_definitions(${target} PRIVATE ZV_TEST_PLUGIN_SIGN_TOOL="$<TARGET_FILE:zvplugin_sign>"
    ZV_TEST_PLUGIN_SIGNING_KEY="${key}")
  add_dependencies(${target} zvvc_system_keys zvplugin_sign)
endfunction()

# zv_targets_present(<var> <test> targets...)
# TRUE in var when every target is defined; otherwise FALSE, and a status line names the first
# one missing, for which the test is left out.
function(zv_targets_present var test)
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      message(STATUS "${test} left out: no target ${t}")
      set(${var} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} TRUE PARENT_SCOPE)
endfunction()

# zv_uses_system_plugin_dir(test)
# In a build whose system plug-in folder lies in the build tree, the test is told the folder
# (ZV_TEST_SYSTEM_PLUGIN_DIR) and takes turns with the other tests that use it; elsewhere the
# cases that need it skip.
function(zv_uses_system_plugin_dir test)
  string(FIND "${ZV_SYSTEM_PLUGIN_FULL_DIR}" "${CMAKE_BINARY_DIR}/" at)
  if(at EQUAL 0)
    target_compile_definitions(${test} PRIVATE ZV_TEST_SYSTEM_PLUGIN_DIR="${ZV_SYSTEM_PLUGIN_FULL_DIR}")
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK zv_system_plugin_dir)
  endif()
endfunction()

# zv_version_script(<output file> [WITH_QLIBLOG] [C names...] [CXX patterns...])
# Writes a linker version script that keeps only the named symbols global. WITH_QLIBLOG adds
# the logging API (projects/libs/qlibLOGY/exports.txt). CXX patterns are demangled names; quote
# exact signatures with \" inside the argument.
function(zv_version_script out)
  cmake_parse_arguments(A "WITH_QLIBLOG" "" "C;CXX" ${ARGN})
  set(c_names ${A_C})
  set(cxx_names ${A_CXX})
  if(A_WITH_QLIBLOG)
    file(STRINGS ${PROJECT_SOURCE_DIR}/projects/libs/qlibLOGY/exports.txt lines REGEX "^C")
    foreach(line IN LISTS lines)
      if(line MATCHES "^C\\+\\+ (.*)$")
        list(APPEND cxx_names "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^C (.*)$")
        list(APPEND c_names "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(text "{\n  global:\n")
  foreach(n IN LISTS c_names)
    string(APPEND text "    ${n};\n")
  endforeach()
  if(cxx_names)
    string(APPEND text "    extern \"C++\" {\n")
    foreach(n IN LISTS cxx_names)
      string(APPEND text "      ${n};\n")
    endforeach()
    string(APPEND text "    };\n")
  endif()
  string(APPEND text "  local: *;\n};\n")
  file(GENERATE OUTPUT ${out} CONTENT "${text}")
endfunction()
