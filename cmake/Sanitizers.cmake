# Sanitizer builds: 'address' and 'thread' are used by ./test.sh, 'fuzzer' by
# scripts/fuzz.sh (clang only: every layer carries libFuzzer's coverage hooks,
# and the fuzz targets link libFuzzer's main).
if(ONDRIX_SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(ONDRIX_SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(ONDRIX_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ONDRIX_SANITIZE=fuzzer needs clang (libFuzzer)")
  endif()
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link)
elseif(NOT ONDRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ONDRIX_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

# What a program built outside this tree (a host compiled against an
# installed libondrix.so) must also pass to its compiler and linker.
set(ONDRIX_SANITIZER_FLAGS ${_san_flags})
if(_san_flags)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
  # Thread ownership checks run in every sanitizer build, whatever its type.
  add_compile_definitions(ONDRIX_ENABLE_DCHECKS)
endif()
