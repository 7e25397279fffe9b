if(NOT ZV_BUILD_TESTS)
  return()
endif()
find_package(Cups REQUIRED)

add_library(qlibPRINT_testlog STATIC ${CMAKE_CURRENT_LIST_DIR}/print_test_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/print_test_records.cpp)
target_include_directories(qlibPRINT_testlog PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qlibPRINT_testlog PUBLIC qlibLOGY zvtestsupport GTest::gtest)

zv_test(qlibPRINT_devmode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devmode_records_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/devmode_convert_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/devmode_dump_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog)

zv_test(qlibPRINT_printer_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devcaps_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pwg_names_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog Cups::Cups)

zv_test(qlibPRINT_devmode_threads_test THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devmode_threads_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog)
