# The built add-in in a real RDP connection on 127.0.0.1.
function(zvrdp_add_loopback_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  zv_targets_present(present zvrdp_loopback_test zvfreerdp-client ZVClientPlugin zvclient_testsupport zvserverside zvcupsfixture qmfwriter)
  if(NOT present)
    return()
  endif()
  zv_test(zvrdp_loopback_test SOURCES ${tests_dir}/loopback_test.cpp
    LIBS zvrdploop zvclient_testsupport zvserverside zvcupsfixture qmfwriter
    THREADED LABELS rdp FIXTURES cups TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${tests_dir}/lsan.supp"
                "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${tests_dir}/tsan.supp")
  target_compile_definitions(zvrdp_loopback_test PRIVATE
    ZV_ADDIN_LIBRARY="$<TARGET_FILE:zvfreerdp-client>"
    ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
  add_dependencies(zvrdp_loopback_test zvfreerdp-client ZVClientPlugin)
  zv_signs_plugins(zvrdp_loopback_test)
  # A build whose system plug-in folder lies in the build tree also runs the default plug-in's route.
  zv_uses_system_plugin_dir(zvrdp_loopback_test)
endfunction()
zvrdp_add_loopback_test(${CMAKE_CURRENT_LIST_DIR})
