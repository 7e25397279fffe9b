# Tests of the driver module under the test host.
if(ZV_BUILD_TESTS)
  set(zvica_tests ${CMAKE_CURRENT_LIST_DIR})

  zv_test(zvica_driver_test SOURCES ${zvica_tests}/driver_test.cpp
    LIBS zvica_host Threads::Threads ${CMAKE_DL_LIBS} THREADED)
  set_target_properties(zvica_driver_test PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(zvica_driver_test PRIVATE
    ZVICA_MODULE="$<TARGET_FILE:zvica64>"
    ZVICA_ECHO_PLUGIN="$<TARGET_FILE:zvtest_sender_plugin>")
  add_dependencies(zvica_driver_test zvica64 zvtest_sender_plugin)
  zv_signs_plugins(zvica_driver_test)
  # A build whose system plug-in folder lies in the build tree also checks the report of a
  # missing default plug-in; other tests that use the folder take turns with it.
  zv_uses_system_plugin_dir(zvica_driver_test)
endif()
