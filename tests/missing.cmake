# Fails the test run of a build configured without what the tests need.
message(FATAL_ERROR "Some tests were not built: missing ${MISSING}. Install them and configure again.")
