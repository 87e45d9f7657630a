# Debian's cross toolchain for the processor KT_CROSS_ARCH (crossbuild-essential-arm64 for
# aarch64, crossbuild-essential-amd64 for x86_64), with that processor's libraries installed
# through multiarch (/usr/lib/{arch}-linux-gnu).
if(NOT KT_CROSS_ARCH)
  message(FATAL_ERROR "KT_CROSS_ARCH names the processor to build for (aarch64, x86_64)")
endif()
# The compiler checks' projects need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KT_CROSS_ARCH)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KT_CROSS_ARCH})
set(CMAKE_C_COMPILER ${KT_CROSS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${KT_CROSS_ARCH}-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KT_CROSS_ARCH}-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KT_CROSS_ARCH}-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
