# Run by zvinstall_prefix_test: cmake -DSOURCE_DIR= -DBUILD_DIR= -DGENERATOR= -DCC= -DCXX=
# -P plugin_dir_check.cmake
# Configures the project (without its tests, nothing built) in BUILD_DIR again and again: the
# system plug-in folder follows the install prefix at every configure, and one set by hand stays.
cmake_minimum_required(VERSION 3.25)
set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# Configures with the arguments; checks the folder in the cache and on the channel client's
# compile line against the expected one ("<libdir>" stands for the cached library folder).
function(configure_expect label expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DZV_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: configure failed (${rc}):\n${out}")
  endif()
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
  string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
  string(REPLACE "<libdir>" "${libdir}" expected "${expected}")
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt cached REGEX "^ZV_SYSTEM_PLUGIN_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" cached "${cached}")
  if(NOT cached STREQUAL expected)
    fail("${label}: cache holds '${cached}', not '${expected}'")
  endif()
  file(READ ${BUILD_DIR}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(compiled "")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "/zvvcclient/src/ClientDownloadMgr\\.cpp$")
      string(JSON compiled GET "${commands}" ${i} command)
    endif()
  endforeach()
  string(FIND "${compiled}" "-DZV_SYSTEM_PLUGIN_DIR=\\\"${expected}\\\"" at)
  if(at EQUAL -1)
    fail("${label}: the channel client is not compiled with '${expected}': ${compiled}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(default "<libdir>/zarelvostens/endpoint-client/plugins/")
# Set by hand at the first configure.
file(REMOVE_RECURSE ${BUILD_DIR})
configure_expect("set at first" "/srv/zv-first/" -DCMAKE_INSTALL_PREFIX=/opt/zv-a -DZV_SYSTEM_PLUGIN_DIR=/srv/zv-first/)
configure_expect("set at first, new prefix" "/srv/zv-first/" -DCMAKE_INSTALL_PREFIX=/opt/zv-b)
# The default, then other prefixes; then set by hand (given without its slash).
file(REMOVE_RECURSE ${BUILD_DIR})
configure_expect("default" "/opt/zv-a/${default}" -DCMAKE_INSTALL_PREFIX=/opt/zv-a)
configure_expect("new prefix" "/opt/zv-b/${default}" -DCMAKE_INSTALL_PREFIX=/opt/zv-b)
configure_expect("same prefix" "/opt/zv-b/${default}")
configure_expect("set by hand" "/srv/zv-plugins/" -DZV_SYSTEM_PLUGIN_DIR=/srv/zv-plugins)
configure_expect("set by hand, new prefix" "/srv/zv-plugins/" -DCMAKE_INSTALL_PREFIX=/opt/zv-c)
file(REMOVE_RECURSE ${BUILD_DIR})

if(failures)
  message(FATAL_ERROR "the system plug-in folder does not follow the prefix:\n${failures}")
endif()
message(STATUS "the system plug-in folder follows the prefix unless set by hand")
