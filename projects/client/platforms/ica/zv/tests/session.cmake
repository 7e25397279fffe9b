# A whole session through the driver module with the built client plug-in, printing on the
# private CUPS scheduler. The plug-in's folder is added after this one, so the test is made
# once every folder is in.
function(zvica_add_session_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  foreach(t ZVClientPlugin zvclient_testsupport qmfwriter zvcupsfixture)
    if(NOT TARGET ${t})
      message(STATUS "zvica_session_test left out: no target ${t}")
      return()
    endif()
  endforeach()
  zv_test(zvica_session_test SOURCES ${tests_dir}/session_test.cpp
    LIBS zvica_host zvclient_testsupport qmfwriter zvcupsfixture ${CMAKE_DL_LIBS}
    THREADED LABELS cups FIXTURES cups TIMEOUT 300)
  target_include_directories(zvica_session_test PRIVATE ${tests_dir})
  target_compile_definitions(zvica_session_test PRIVATE
    ZVICA_MODULE="$<TARGET_FILE:zvica64>"
    ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
  add_dependencies(zvica_session_test zvica64 ZVClientPlugin)
endfunction()
# Deferred arguments are expanded when the call runs: expand the folder now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL zvica_add_session_test [[${CMAKE_CURRENT_LIST_DIR}]])")
