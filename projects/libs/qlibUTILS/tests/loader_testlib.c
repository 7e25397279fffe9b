/* A loadable module with one export, for the loader tests. */
__attribute__((visibility("default"))) int loader_testlib_value(void) { return LOADER_TESTLIB_VALUE; }
