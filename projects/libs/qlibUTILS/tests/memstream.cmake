zv_test(qlib_memstream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memstream_test.cpp LIBS qlibUTILS THREADED TIMEOUT 120)
