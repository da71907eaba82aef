# Third-party dependencies as imported targets. Everything comes from Debian packages.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
if(KORU_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Standalone asio with coroutines. Coroutine frames come from malloc, not
# from asio's per-thread recycling, which hands a freed frame to the next
# frame it can hold however much smaller: a connection's long-lived frames
# would then sit in the larger blocks of short-lived ones (about 1.5 KiB per
# idle relayed connection), where malloc keeps each frame in its own size.
add_library(koru_asio INTERFACE)
target_compile_definitions(koru_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT
                                               ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
target_link_libraries(koru_asio INTERFACE Threads::Threads)
add_library(koru::asio ALIAS koru_asio)

# BoringSSL, the only TLS and crypto library of the core. It lives in its own
# folder so that it never mixes with the system OpenSSL headers or libraries.
set(KORU_BORINGSSL_INCLUDE /usr/include/android)
set(KORU_BORINGSSL_LIBDIR /usr/lib/x86_64-linux-gnu/android)
if(NOT EXISTS ${KORU_BORINGSSL_LIBDIR}/libcrypto.so)
  message(FATAL_ERROR "BoringSSL not found in ${KORU_BORINGSSL_LIBDIR}: run scripts/setup")
endif()
add_library(koru_boringssl_crypto SHARED IMPORTED)
set_target_properties(koru_boringssl_crypto PROPERTIES
  IMPORTED_LOCATION ${KORU_BORINGSSL_LIBDIR}/libcrypto.so
  IMPORTED_NO_SONAME OFF
  INTERFACE_INCLUDE_DIRECTORIES ${KORU_BORINGSSL_INCLUDE})
add_library(koru_boringssl_ssl SHARED IMPORTED)
set_target_properties(koru_boringssl_ssl PROPERTIES
  IMPORTED_LOCATION ${KORU_BORINGSSL_LIBDIR}/libssl.so
  INTERFACE_INCLUDE_DIRECTORIES ${KORU_BORINGSSL_INCLUDE}
  INTERFACE_LINK_LIBRARIES koru_boringssl_crypto)
add_library(koru::boringssl ALIAS koru_boringssl_ssl)
add_library(koru::crypto ALIAS koru_boringssl_crypto)
# The shared objects are found at run time through the build's rpath.
set(CMAKE_BUILD_RPATH ${KORU_BORINGSSL_LIBDIR})
set(CMAKE_INSTALL_RPATH ${KORU_BORINGSSL_LIBDIR})

# Optional libraries that later folders use; each is looked up only when present
# so a folder that needs one states it with koru_require_pkg.
find_package(PkgConfig REQUIRED)
macro(koru_require_pkg prefix module)
  if(NOT TARGET PkgConfig::${prefix})
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  endif()
endmacro()

koru_require_pkg(YAML yaml-0.1)
koru_require_pkg(RE2 re2)
koru_require_pkg(ZSTD libzstd)
koru_require_pkg(MAXMINDDB libmaxminddb)
koru_require_pkg(IDN2 libidn2)
