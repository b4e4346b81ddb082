# Cross build for the controller: 32-bit ARM Linux, hard float
# (arm-linux-gnueabihf), against Debian's multiarch :armhf libraries in
# /usr/lib/arm-linux-gnueabihf.
#
# Libraries that cannot be installed as :armhf next to their native
# packages (yaml-cpp's -dev package is not multi-arch; libmosquitto and
# cpp-httplib need an armhf OpenSSL of the native version) are unpacked by
# scripts/armhf-deps into a prefix under the build tree, KORVANE_ARMHF_PREFIX
# (default <build>/armhf-deps/usr); it is searched before the system.
#
# Programs run through qemu-arm with "/" as the guest root, so the guest
# uses the :armhf loader and libraries that apt installed there. (The
# cross toolchain's own /usr/arm-linux-gnueabihf as root breaks threads.)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORVANE_ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${KORVANE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORVANE_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KORVANE_ARMHF_TRIPLET})

if(NOT KORVANE_ARMHF_PREFIX)
  set(KORVANE_ARMHF_PREFIX "${CMAKE_BINARY_DIR}/armhf-deps/usr")
endif()
set(KORVANE_ARMHF_PREFIX "${KORVANE_ARMHF_PREFIX}" CACHE PATH
    "Prefix of the unpacked :armhf packages (scripts/test-armhf fills it)")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_ARMHF_PREFIX)
get_property(_korvane_armhf_told GLOBAL PROPERTY KORVANE_ARMHF_PREFIX_TOLD)
if(NOT EXISTS "${KORVANE_ARMHF_PREFIX}/lib/${KORVANE_ARMHF_TRIPLET}/cmake/yaml-cpp"
   AND NOT _korvane_armhf_told AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
  set_property(GLOBAL PROPERTY KORVANE_ARMHF_PREFIX_TOLD TRUE)
  message(WARNING "No armhf yaml-cpp under ${KORVANE_ARMHF_PREFIX}: "
                  "scripts/test-armhf installs and unpacks the armhf packages.")
endif()

# Search the unpacked prefix, then the multiarch system; never the native
# x86-64 library directories (CMAKE_LIBRARY_ARCHITECTURE selects
# lib/arm-linux-gnueabihf under each prefix).
list(PREPEND CMAKE_PREFIX_PATH "${KORVANE_ARMHF_PREFIX}")
list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
set(CMAKE_IGNORE_PREFIX_PATH /usr/local)

# The prefix's architecture-specific headers (OpenSSL's opensslconf.h), as
# the cross compiler searches /usr/include/<triplet> for installed ones.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${KORVANE_ARMHF_PREFIX}/include/${KORVANE_ARMHF_TRIPLET}")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${KORVANE_ARMHF_PREFIX}/include/${KORVANE_ARMHF_TRIPLET}")

# pkg-config: armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "${KORVANE_ARMHF_PREFIX}/lib/${KORVANE_ARMHF_TRIPLET}/pkgconfig:/usr/lib/${KORVANE_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# No binfmt on the build machines: every guest program is started through
# qemu explicitly (ctest, GoogleTest discovery, custom commands). The
# guest's loader also searches the unpacked prefix: libmosquitto and
# cpp-httplib, and the armhf OpenSSL they need, are only there.
find_program(KORVANE_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${KORVANE_QEMU_ARM};-L;/;-E;LD_LIBRARY_PATH=${KORVANE_ARMHF_PREFIX}/lib/${KORVANE_ARMHF_TRIPLET}")
