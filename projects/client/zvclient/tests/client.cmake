if(NOT ZV_BUILD_TESTS)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZVCLIENT_TEST_LZ4 REQUIRED IMPORTED_TARGET liblz4)

# Test support shared with the plug-in's tests.
add_library(zvclient_testsupport INTERFACE)
target_include_directories(zvclient_testsupport INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zvclient_testsupport INTERFACE zarelvostens qlibPRINT zvserverside zvtestsupport PkgConfig::ZVCLIENT_TEST_LZ4)

zv_test(zvclient_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
  LIBS zvclient zvclient_testsupport THREADED)
# The client object destroyed while its jobs print on the private CUPS scheduler.
zv_test(zvclient_cups_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_cups_test.cpp
  LIBS zvclient zvclient_testsupport zvcupsfixture qmfwriter THREADED LABELS cups FIXTURES cups TIMEOUT 300)
