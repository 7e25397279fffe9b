# Tests of the driver module under the test host.
if(ZV_BUILD_TESTS)
  set(zvica_tests ${CMAKE_CURRENT_LIST_DIR})

  # The echo plug-in: sends blocks of requested sizes, or keeps sending from a thread.
  zv_version_script(${CMAKE_CURRENT_BINARY_DIR}/zvica_echo_plugin.map C CreateClient FreeClient)
  zv_deliverable(zvica_echo_plugin MODULE EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/zvica_echo_plugin.map
    OUTPUT_NAME zvicaecho PREFIX "lib" SUFFIX ".dylib"
    SOURCES ${zvica_tests}/ica_echo_plugin.cpp
    LIBS zarelvostens Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(zvica_echo_plugin PRIVATE ${zvica_tests})
  set_target_properties(zvica_echo_plugin PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/icaplugins)

  zv_test(zvica_driver_test SOURCES ${zvica_tests}/driver_test.cpp
    LIBS zvica_host Threads::Threads ${CMAKE_DL_LIBS} THREADED)
  set_target_properties(zvica_driver_test PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(zvica_driver_test PRIVATE
    ZVICA_MODULE="$<TARGET_FILE:zvica64>"
    ZVICA_ECHO_PLUGIN="$<TARGET_FILE:zvica_echo_plugin>")
  add_dependencies(zvica_driver_test zvica64 zvica_echo_plugin)
endif()
