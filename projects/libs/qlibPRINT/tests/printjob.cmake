# Print job base. The job carries a product version, so the library needs qlibVERSION.
target_link_libraries(qlibPRINT PUBLIC qlibVERSION)

if(NOT ZV_BUILD_TESTS)
  return()
endif()
zv_test(qlibPRINT_printjob_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/printjob_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog THREADED)
