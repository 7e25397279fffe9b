# Tests of the channel client: framing, dispatch, send ownership, plug-in loading.
if(ZV_BUILD_TESTS)
  find_package(tomlplusplus REQUIRED)
  set(zvvc_tests ${CMAKE_CURRENT_LIST_DIR})

  # Small client plug-ins: one that works, one whose CreateClient returns 1, one that
  # returns 2 with an object, one without CreateClient.
  set(zvvc_fake_defs "")
  foreach(mode ok fail1 bad2 nocreate)
    zv_deliverable(zvvc_fake_${mode} MODULE EXPORTS ${zvvc_tests}/fake_plugin.map
      PREFIX "lib" SUFFIX ".dylib"
      SOURCES ${zvvc_tests}/fake_plugin.cpp
      LIBS zarelvostens ${CMAKE_DL_LIBS})
    target_compile_definitions(zvvc_fake_${mode} PRIVATE FAKE_MODE_${mode})
    set_target_properties(zvvc_fake_${mode} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakeplugins)
    string(TOUPPER ${mode} MODE)
    list(APPEND zvvc_fake_defs "FAKE_PLUGIN_${MODE}=\"$<TARGET_FILE:zvvc_fake_${mode}>\"")
  endforeach()

  zv_test(zvvcclient_test SOURCES ${zvvc_tests}/vcclient_test.cpp LIBS zvvcclient THREADED)
  zv_test(zvvcclient_plugin_test SOURCES ${zvvc_tests}/plugin_test.cpp
    LIBS zvvcclient tomlplusplus::tomlplusplus ${CMAKE_DL_LIBS})
  set_target_properties(zvvcclient_plugin_test PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(zvvcclient_plugin_test PRIVATE ${zvvc_fake_defs}
    ZV_EXPECTED_SYSTEM_PLUGIN_DIR="${ZV_SYSTEM_PLUGIN_FULL_DIR}"
    ZV_EXPECTED_DEFAULT_PLUGIN_NAME="${ZV_DEFAULT_PLUGIN_NAME}"
    ZVDL_KEYS_DIR="${CMAKE_CURRENT_BINARY_DIR}/downloadkeys")
  # User plug-ins are loaded only when signed: the download test's key pair signs them.
  add_dependencies(zvvcclient_plugin_test zvvc_fake_ok zvvc_fake_fail1 zvvc_fake_bad2 zvvc_fake_nocreate
    zvvc_download_keys)
endif()

if(ZV_BUILD_TESTS)
  zv_test(zvvcclient_alloc_test SOURCES ${zvvc_tests}/alloc_test.cpp LIBS zvvcclient)
  target_link_options(zvvcclient_alloc_test PRIVATE -Wl,--wrap=calloc)
endif()
