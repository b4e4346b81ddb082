option(KORVANE_BUILD_TESTS "Build the test suite" ON)
option(KORVANE_BUILD_BENCH "Build the benchmarks" ON)
option(KORVANE_BUILD_FUZZERS "Build the libFuzzer targets (clang)" OFF)
option(KORVANE_WERROR "Treat warnings as errors" ON)
set(KORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread")
# The outputs. On by default: a build that cannot find their library stops
# with an error instead of leaving them out (a cross build without the
# target's packages would otherwise ship a gateway without them).
option(KORVANE_WITH_MQTT "Build the MQTT output (libmosquitto)" ON)
option(KORVANE_WITH_HTTP "Build the live page and metrics (cpp-httplib)" ON)
