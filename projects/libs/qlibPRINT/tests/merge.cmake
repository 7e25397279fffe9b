if(NOT ZV_BUILD_TESTS)
  return()
endif()

zv_test(qlibPRINT_merge_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devmode_merge_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog)
