# Tests of the add-in: a channel manager of our own drives it through FreeRDP's types.
if(ZV_BUILD_TESTS)
  set(zvfreerdp_tests ${CMAKE_CURRENT_LIST_DIR})

  # A client plug-in whose thread sends on the data channel.
  zv_version_script(${CMAKE_CURRENT_BINARY_DIR}/zvfreerdp_fake_sender.map C CreateClient FreeClient)
  zv_deliverable(zvfreerdp_fake_sender MODULE EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/zvfreerdp_fake_sender.map
    PREFIX "lib" SUFFIX ".dylib"
    SOURCES ${zvfreerdp_tests}/fake_sender_plugin.cpp
    LIBS zarelvostens Threads::Threads)

  zv_test(zvfreerdp_addin_test SOURCES ${zvfreerdp_tests}/addin_test.cpp LIBS zvfreerdp)
  zv_test(zvfreerdp_threads_test SOURCES ${zvfreerdp_tests}/addin_threads_test.cpp LIBS zvfreerdp THREADED)
  target_compile_definitions(zvfreerdp_threads_test PRIVATE
    FAKE_SENDER_PLUGIN="$<TARGET_FILE:zvfreerdp_fake_sender>")
  add_dependencies(zvfreerdp_threads_test zvfreerdp_fake_sender)
endif()
