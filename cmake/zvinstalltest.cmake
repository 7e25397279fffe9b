# zvinstall_test: installs the build with DESTDIR into a folder of the build tree and checks the
# tree file by file; the installed add-in, plug-in and ICA driver export what the built ones do.
find_program(ZV_NM nm REQUIRED)
set(zv_install_dir ${CMAKE_BINARY_DIR}/install-test)
# One line a file: the installed path (@ADDIN_DIR@: FreeRDP's add-in folder, as FreeRDP itself
# reports it), a tab, and the built file whose exports it must have (or "-").
set(zv_expected
  "@ADDIN_DIR@/libzvfreerdp-client.so\t$<TARGET_FILE:zvfreerdp-client>"
  "${ZV_SYSTEM_PLUGIN_FULL_DIR}libZVClientPlugin.dylib\t$<TARGET_FILE:ZVClientPlugin>"
  "${CMAKE_INSTALL_FULL_LIBDIR}/zvica64.so\t$<TARGET_FILE:zvica64>"
  "${CMAKE_INSTALL_FULL_BINDIR}/zvplugin_sign\t-"
  "${CMAKE_INSTALL_FULL_BINDIR}/ZarelVostens_Endpoint_Client\t-"
  "${CMAKE_INSTALL_FULL_DATADIR}/applications/com.quorvane.zvclient.desktop\t-"
  "${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/scalable/apps/com.quorvane.zvclient.svg\t-")
if(ZV_PLUGIN_SIGNING_KEYS)
  list(APPEND zv_expected "${ZV_SYSTEM_PLUGIN_FULL_DIR}PluginSigningKeys.txt\t${ZV_PLUGIN_SIGNING_KEYS}")
endif()
list(JOIN zv_expected "\n" zv_expected_text)
file(GENERATE OUTPUT ${zv_install_dir}/expected.txt CONTENT "${zv_expected_text}\n")

add_test(NAME zvinstall_test COMMAND ${CMAKE_COMMAND}
  -DBUILD_DIR=${CMAKE_BINARY_DIR} -DROOT=${zv_install_dir}/root -DEXPECTED=${zv_install_dir}/expected.txt
  -DADDIN_PATH_TOOL=$<TARGET_FILE:zvfreerdp_addin_path> -DNM=${ZV_NM}
  -DBINDIR=${CMAKE_INSTALL_FULL_BINDIR} -DICONDIR=${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/scalable/apps
  -P ${PROJECT_SOURCE_DIR}/cmake/install_check.cmake)
set_tests_properties(zvinstall_test PROPERTIES LABELS install TIMEOUT 120)

# The system plug-in folder of configures with other prefixes and values, in a build folder of its own.
add_test(NAME zvinstall_prefix_test COMMAND ${CMAKE_COMMAND}
  -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${CMAKE_BINARY_DIR}/prefix-test -DGENERATOR=${CMAKE_GENERATOR}
  -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
  -P ${PROJECT_SOURCE_DIR}/cmake/plugin_dir_check.cmake)
set_tests_properties(zvinstall_prefix_test PROPERTIES LABELS install TIMEOUT 120)
