if(NOT ZV_BUILD_TESTS)
  return()
endif()

zv_test(qlibQMF_prescan_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_prescan_test.cpp ${CMAKE_CURRENT_LIST_DIR}/qmf_logcapture.cpp
  LIBS qlibQMF qmfwriter zvtestsupport)

zv_test(qlibQMF_prescan_cups_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_prescan_cups_test.cpp
  LIBS qmfrendertest zvcupsfixture LABELS cups FIXTURES cups TIMEOUT 120)
