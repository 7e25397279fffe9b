# zvrdpserver as a program, against the headless client with the built add-in: how long it keeps
# the session. The session loads the default plug-in, so the cases run only in a build whose
# system plug-in folder lies in the build tree.
function(zvrdp_add_server_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  foreach(t zvfreerdp-client ZVClientPlugin zvclient_testsupport zvcupsfixture zvrdpserver)
    if(NOT TARGET ${t})
      message(STATUS "zvrdp_server_test left out: no target ${t}")
      return()
    endif()
  endforeach()
  zv_test(zvrdp_server_test SOURCES ${tests_dir}/server_test.cpp
    LIBS zvrdploop zvclient_testsupport zvcupsfixture
    LABELS rdp FIXTURES cups TIMEOUT 180
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${tests_dir}/lsan.supp")
  target_compile_definitions(zvrdp_server_test PRIVATE
    ZV_RDP_SERVER="$<TARGET_FILE:zvrdpserver>"
    ZV_ADDIN_LIBRARY="$<TARGET_FILE:zvfreerdp-client>"
    ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
  add_dependencies(zvrdp_server_test zvfreerdp-client ZVClientPlugin zvrdpserver)
  string(FIND "${ZV_SYSTEM_PLUGIN_FULL_DIR}" "${CMAKE_BINARY_DIR}/" at)
  if(at EQUAL 0)
    target_compile_definitions(zvrdp_server_test PRIVATE ZV_TEST_SYSTEM_PLUGIN_DIR="${ZV_SYSTEM_PLUGIN_FULL_DIR}")
    set_tests_properties(zvrdp_server_test PROPERTIES RESOURCE_LOCK zv_system_plugin_dir)
  endif()
endfunction()
zvrdp_add_server_test(${CMAKE_CURRENT_LIST_DIR})
