# Tests of the settings application.
zv_test(zvsettings_store_test
  SOURCES tests/ConfigDataTest.cpp tests/ReactiveTest.cpp
  LIBS zvsettingsstore
  THREADED)

# The real window under a virtual X display (Xvfb, xdotool, ImageMagick).
zv_test(zvsettings_window_test
  SOURCES tests/WindowTest.cpp tests/XvfbServer.cpp
  LABELS gui
  TIMEOUT 240)
# The window's content in the test's own process, on a private X display.
zv_test(zvsettings_content_view_test
  SOURCES tests/ContentViewTest.cpp tests/XvfbServer.cpp
  LIBS zvsettingsui
  LABELS gui
  TIMEOUT 240)
if(TARGET zvsettings_window_test)
  add_dependencies(zvsettings_window_test ZarelVostens_Endpoint_Client)
  # The screenshots stay in the build folder as artifacts of the run.
  target_compile_definitions(zvsettings_window_test PRIVATE
    ZV_SETTINGS_APP="$<TARGET_FILE:ZarelVostens_Endpoint_Client>"
    ZV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
endif()

# With the plug-ins' reader and writer of the same file.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/../projects/libs/zarellib/CMakeLists.txt)
  zv_test(zvsettings_shared_file_test
    SOURCES tests/SharedFileTest.cpp
    LIBS zvsettingsstore zarellib
    THREADED)
endif()

# With the built client plug-in: the switch turns its logging on for objects made afterwards.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/../projects/client/zvclient-plugin/CMakeLists.txt)
  zv_test(zvsettings_plugin_logging_test
    SOURCES tests/PluginLoggingTest.cpp
    LIBS zvsettingsstore zvclient_testsupport ${CMAKE_DL_LIBS}
    THREADED)
  if(TARGET zvsettings_plugin_logging_test)
    target_compile_definitions(zvsettings_plugin_logging_test PRIVATE ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
    add_dependencies(zvsettings_plugin_logging_test ZVClientPlugin)
  endif()
endif()
