if(NOT ZV_BUILD_TESTS)
  return()
endif()

zv_test(qlibPRINT_record_dump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devcaps_dump_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog)
