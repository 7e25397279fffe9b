zv_test(qlib_strings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/strings_test.cpp LIBS qlibUTILS)
