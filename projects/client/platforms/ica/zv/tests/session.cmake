# A whole session through the driver module with the built client plug-in, printing on the
# private CUPS scheduler.
function(zvica_add_session_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  zv_targets_present(present zvica_session_test ZVClientPlugin zvclient_testsupport qmfwriter zvcupsfixture)
  if(NOT present)
    return()
  endif()
  zv_test(zvica_session_test SOURCES ${tests_dir}/session_test.cpp
    LIBS zvica_host zvclient_testsupport qmfwriter zvcupsfixture ${CMAKE_DL_LIBS}
    THREADED LABELS cups FIXTURES cups TIMEOUT 300)
  target_include_directories(zvica_session_test PRIVATE ${tests_dir})
  target_compile_definitions(zvica_session_test PRIVATE
    ZVICA_MODULE="$<TARGET_FILE:zvica64>"
    ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
  add_dependencies(zvica_session_test zvica64 ZVClientPlugin)
  zv_signs_plugins(zvica_session_test)
endfunction()
zvica_add_session_test(${CMAKE_CURRENT_LIST_DIR})
