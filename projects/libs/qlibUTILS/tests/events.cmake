zv_test(qlib_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LIBS qlibUTILS THREADED TIMEOUT 120)
