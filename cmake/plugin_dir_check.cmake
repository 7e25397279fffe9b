# Run by zvinstall_prefix_test: cmake -DSOURCE_DIR= -DBUILD_DIR= -DGENERATOR= -DCC= -DCXX=
# -P plugin_dir_check.cmake
# Configures the project (without its tests, nothing built) in BUILD_DIR again and again: a
# relative system plug-in folder (the default) is taken under the install prefix of every
# configure, an absolute one stays as given, an empty one stops the configure; the absolute
# default an older configure left in the cache is the default still.
cmake_minimum_required(VERSION 3.25)
set(failures "")
function(fail text)
  set(failures "${failures}  ${text}\n" PARENT_SCOPE)
endfunction()

# step(LABEL FRESH|AGAIN EXPECTED ARGS...): configures with ARGS, in a new build folder with FRESH.
# EXPECTED is the folder the channel client is compiled with and the default plug-in is installed
# into ("<libdir>" stands for the cached library folder), or "ERROR:<text>" for a configure that
# fails and says <text>.
function(step label fresh expected)
  if(fresh STREQUAL "FRESH")
    file(REMOVE_RECURSE ${BUILD_DIR})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DZV_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected MATCHES "^ERROR:(.*)")
    set(text "${CMAKE_MATCH_1}")
    string(FIND "${out}" "${text}" at)
    if(rc EQUAL 0)
      fail("${label}: configure succeeded, not failed with '${text}'")
    elseif(at EQUAL -1)
      fail("${label}: configure failed without '${text}':\n${out}")
    endif()
    set(failures "${failures}" PARENT_SCOPE)
    return()
  endif()
  if(NOT rc EQUAL 0)
    fail("${label}: configure failed (${rc}):\n${out}")
    set(failures "${failures}" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
  string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
  string(REPLACE "<libdir>" "${libdir}" expected "${expected}")
  # The compiled folder, which the channel client joins with the file name.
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
    string(REGEX MATCH "-DZV_SYSTEM_PLUGIN_DIR=[^ ]*" compiled "${compiled}")
    fail("${label}: the channel client is compiled with ${compiled}, not '${expected}'")
  endif()
  # The install rule of the default plug-in.
  string(REGEX REPLACE "/$" "" destination "${expected}")
  file(READ ${BUILD_DIR}/projects/client/zvclient-plugin/cmake_install.cmake rules)
  string(FIND "${rules}" "file(INSTALL DESTINATION \"${destination}\" TYPE SHARED_LIBRARY" at)
  if(at EQUAL -1)
    string(REGEX MATCH "file\\(INSTALL DESTINATION \"[^\"]*\" TYPE SHARED_LIBRARY" rules "${rules}")
    fail("${label}: the default plug-in is installed by ${rules}, not into '${destination}'")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# older_cache(VALUE): the build folder's cache as configures before the relative folder left it:
# ZV_SYSTEM_PLUGIN_DIR holds VALUE ("<default>": the absolute default they wrote, under the
# cached prefix and libdir) and ZV_SYSTEM_PLUGIN_DIR_DEFAULT records that default.
function(older_cache value)
  file(READ ${BUILD_DIR}/CMakeCache.txt cache)
  string(REGEX MATCH "\nCMAKE_INSTALL_PREFIX:[^=]*=([^\n]*)" _ "${cache}")
  set(prefix "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\nCMAKE_INSTALL_LIBDIR:[^=]*=([^\n]*)" _ "${cache}")
  set(default "${prefix}/${CMAKE_MATCH_1}/zarelvostens/endpoint-client/plugins/")
  string(REPLACE "<default>" "${default}" value "${value}")
  string(REGEX REPLACE "\nZV_SYSTEM_PLUGIN_DIR:[^\n]*" "\nZV_SYSTEM_PLUGIN_DIR:STRING=${value}" cache "${cache}")
  string(APPEND cache "ZV_SYSTEM_PLUGIN_DIR_DEFAULT:INTERNAL=${default}\n")
  file(WRITE ${BUILD_DIR}/CMakeCache.txt "${cache}")
endfunction()

# no_record(LABEL): the configure dropped the older configures' record of the default.
function(no_record label)
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt record REGEX "^ZV_SYSTEM_PLUGIN_DIR_DEFAULT:")
  if(record)
    fail("${label}: the cache still holds ${record}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(tail "zarelvostens/endpoint-client/plugins/")
set(usrlocal "/usr/local/lib/${tail}")
#    label                                               build  expected                 arguments
step("default prefix"                                    FRESH  "/usr/local/<libdir>/${tail}")
step("prefix /usr, set to the default prefix's folder"   AGAIN  "${usrlocal}"
  -DCMAKE_INSTALL_PREFIX=/usr -DZV_SYSTEM_PLUGIN_DIR=${usrlocal})
step("prefix /usr: the default under its libdir"         FRESH  "/usr/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/usr)
# The relative value is the cache's, written with the libdir of the build folder's first configure.
step("default prefix, again"                             FRESH  "${usrlocal}")
step("then /usr: the cached relative value under it"     AGAIN  "/usr/lib/${tail}" -DCMAKE_INSTALL_PREFIX=/usr)
step("another prefix"                                    FRESH  "/opt/zv-a/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/opt/zv-a)
step("new prefix moves the default"                      AGAIN  "/opt/zv-b/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/opt/zv-b)
step("same prefix"                                       AGAIN  "/opt/zv-b/<libdir>/${tail}")
step("relative by hand: under the prefix"                AGAIN  "/opt/zv-b/share/zv-plugins/"
  -DZV_SYSTEM_PLUGIN_DIR=share/zv-plugins)
step("relative by hand, new prefix"                      AGAIN  "/opt/zv-c/share/zv-plugins/" -DCMAKE_INSTALL_PREFIX=/opt/zv-c)
step("absolute by hand"                                  AGAIN  "/srv/zv-plugins/" -DZV_SYSTEM_PLUGIN_DIR=/srv/zv-plugins)
step("absolute by hand, new prefix"                      AGAIN  "/srv/zv-plugins/" -DCMAKE_INSTALL_PREFIX=/opt/zv-d)
step("absolute, the default's value, at first"           FRESH  "${usrlocal}" -DZV_SYSTEM_PLUGIN_DIR=${usrlocal})
step("absolute, the default's value, new prefix"         AGAIN  "${usrlocal}" -DCMAKE_INSTALL_PREFIX=/opt/zv-e)
# A build folder configured before the folder was relative: its cache holds the absolute default
# of that configure's prefix and the record of it. Still the default, it follows the prefix.
step("older configure's folder, prefix /opt/zv-old"      FRESH  "/opt/zv-old/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/opt/zv-old)
older_cache("<default>")
step("older configure's default, then a new prefix"      AGAIN  "/opt/zv-new/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/opt/zv-new)
no_record("older configure's default, then a new prefix")
step("older configure's default, then another prefix"    AGAIN  "/opt/zv-f/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/opt/zv-f)
# Set by hand in that folder (not its record of the default): it stays.
step("older configure's hand value, prefix /opt/zv-old"  FRESH  "/opt/zv-old/<libdir>/${tail}" -DCMAKE_INSTALL_PREFIX=/opt/zv-old)
older_cache("/srv/zv-hand/")
step("older configure's hand value, then a new prefix"   AGAIN  "/srv/zv-hand/" -DCMAKE_INSTALL_PREFIX=/opt/zv-new)
no_record("older configure's hand value, then a new prefix")
step("empty"                                             AGAIN
  "ERROR:ZV_SYSTEM_PLUGIN_DIR is empty: set it to the system plug-in folder" -DZV_SYSTEM_PLUGIN_DIR=)
file(REMOVE_RECURSE ${BUILD_DIR})

if(failures)
  message(FATAL_ERROR "the system plug-in folder is not the one configured:\n${failures}")
endif()
message(STATUS "the system plug-in folder: relative under the prefix of every configure, absolute as given")
