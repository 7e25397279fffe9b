# Tests of the add-in: a channel manager of our own drives it through FreeRDP's types.
if(ZV_BUILD_TESTS)
  set(zvfreerdp_tests ${CMAKE_CURRENT_LIST_DIR})

  zv_test(zvfreerdp_addin_test SOURCES ${zvfreerdp_tests}/addin_test.cpp LIBS zvfreerdp zvfreerdp_fakedvc)
  zv_test(zvfreerdp_threads_test SOURCES ${zvfreerdp_tests}/addin_threads_test.cpp LIBS zvfreerdp zvfreerdp_fakedvc THREADED)
  target_compile_definitions(zvfreerdp_threads_test PRIVATE
    FAKE_SENDER_PLUGIN="$<TARGET_FILE:zvtest_sender_plugin>")
  add_dependencies(zvfreerdp_threads_test zvtest_sender_plugin)
endif()

if(ZV_BUILD_TESTS)
  # The built library, loaded by file; it links none of the add-in's code.
  zv_test(zvfreerdp_deliverable_test SOURCES ${zvfreerdp_tests}/deliverable_test.cpp
    LIBS zvfreerdp_fakedvc PkgConfig::ZV_WINPR2 ${CMAKE_DL_LIBS})
  target_include_directories(zvfreerdp_deliverable_test SYSTEM PRIVATE ${ZV_FREERDP2_INCLUDE_DIRS})
  target_compile_definitions(zvfreerdp_deliverable_test PRIVATE
    ZV_ADDIN_LIBRARY="$<TARGET_FILE:zvfreerdp-client>"
    ZV_QLIBLOG_EXPORTS="${PROJECT_SOURCE_DIR}/projects/libs/qlibLOGY/exports.txt")
  add_dependencies(zvfreerdp_deliverable_test zvfreerdp-client)
endif()

if(ZV_BUILD_TESTS)
  # FreeRDP's own answer to where add-ins go (the install test).
  pkg_check_modules(ZV_FREERDP2_LIB REQUIRED IMPORTED_TARGET freerdp2)
  add_executable(zvfreerdp_addin_path ${zvfreerdp_tests}/addin_path.cpp)
  target_link_libraries(zvfreerdp_addin_path PRIVATE PkgConfig::ZV_FREERDP2_LIB PkgConfig::ZV_WINPR2)
endif()

if(ZV_BUILD_TESTS)
  zv_test(zvfreerdp_alloc_test SOURCES ${zvfreerdp_tests}/alloc_test.cpp LIBS zvfreerdp zvfreerdp_fakedvc)
  target_link_options(zvfreerdp_alloc_test PRIVATE -Wl,--wrap=calloc)
endif()

# A whole session with the built client plug-in, printing on the private CUPS scheduler.
function(zvfreerdp_add_session_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  zv_targets_present(present zvfreerdp_session_test ZVClientPlugin zvclient_testsupport qmfwriter zvcupsfixture)
  if(NOT present)
    return()
  endif()
  zv_test(zvfreerdp_session_test SOURCES ${tests_dir}/session_test.cpp
    LIBS zvfreerdp zvfreerdp_fakedvc zvclient_testsupport qmfwriter zvcupsfixture
    THREADED LABELS cups FIXTURES cups TIMEOUT 300)
  target_compile_definitions(zvfreerdp_session_test PRIVATE ZV_PLUGIN_PATH="$<TARGET_FILE:ZVClientPlugin>")
  add_dependencies(zvfreerdp_session_test ZVClientPlugin)
endfunction()
zvfreerdp_add_session_test(${CMAKE_CURRENT_LIST_DIR})
