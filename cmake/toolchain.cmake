# Fast incremental builds: ccache and mold when the machine has them.
find_program(OSTRANE_CCACHE ccache)
if(OSTRANE_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${OSTRANE_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${OSTRANE_CCACHE})
endif()
find_program(OSTRANE_MOLD mold)
if(OSTRANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Boost.Asio coroutines and Beast are noisy under GCC 12 with these.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# Asio takes the memory of handlers and coroutine frames that miss its
# per-thread cache (some 25 blocks per request) from aligned_alloc, which
# goes through four layers of the allocator where plain operator new takes
# one; it asks for no more than the 16-byte alignment operator new gives.
add_compile_definitions(BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_ASIO_DISABLE_BOOST_ALIGN)

if(OSTRANE_FUZZ)
  # Coverage for libFuzzer everywhere; only the fuzz targets link its driver.
  # clang 14 cannot emit coroutines with UBSan's function check and coverage
  # together ("Cannot represent a difference across sections"): that one
  # check is left out.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(OSTRANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
