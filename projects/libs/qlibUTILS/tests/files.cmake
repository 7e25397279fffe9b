zv_test(qlib_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS qlibUTILS THREADED TIMEOUT 120)
