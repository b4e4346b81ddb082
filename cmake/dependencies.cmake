# Every dependency comes from Debian 12 packages, through their own CMake
# targets or pkg-config.
find_package(jsoncpp CONFIG REQUIRED)
if(NOT TARGET JsonCpp::JsonCpp)
  add_library(JsonCpp::JsonCpp INTERFACE IMPORTED)
  target_link_libraries(JsonCpp::JsonCpp INTERFACE jsoncpp_lib)
endif()
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS date_time)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)
if(KORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVANE_BUILD_BENCH)
  # Google Benchmark is needed only for korvane_bench; the instruction and
  # heap programs build without it (as on a cross build without the package).
  find_package(benchmark QUIET)
endif()
