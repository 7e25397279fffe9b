# zvrdpserver as a program, against the headless client with the built add-in: how long it keeps
# the session. The session loads the default plug-in, so the cases run only in a build whose
# system plug-in folder lies in the build tree.
function(zvrdp_add_server_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  zv_targets_present(present zvrdp_server_test zvfreerdp-client ZVClientPlugin zvclient_testsupport zvcupsfixture zvrdpserver)
  if(NOT present)
    return()
  endif()
  zv_test(zvrdp_server_test SOURCES ${tests_dir}/server_test.cpp
    LIBS zvrdploop zvclient_testsupport zvcupsfixture
    LABELS rdp FIXTURES cups TIMEOUT 180
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${tests_dir}/lsan.supp")
  target_compile_definitions(zvrdp_server_test PRIVATE
    ZV_RDP_SERVER="$<TARGET_FILE:zvrdpserver>"
    ZV_ADDIN_LIBRARY="$<TARGET_FILE:zvfreerdp-client>"
    ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
  add_dependencies(zvrdp_server_test zvfreerdp-client ZVClientPlugin zvrdpserver)
  zv_uses_system_plugin_dir(zvrdp_server_test)
endfunction()
zvrdp_add_server_test(${CMAKE_CURRENT_LIST_DIR})
