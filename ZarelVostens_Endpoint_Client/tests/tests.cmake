# Tests of the settings application.
zv_test(zvsettings_store_test
  SOURCES tests/ConfigDataTest.cpp tests/ReactiveTest.cpp
  LIBS zvsettingsstore
  THREADED)
