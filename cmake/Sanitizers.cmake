# Sanitizer builds used by ./test.sh.
if(ONDRIX_SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(ONDRIX_SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ONDRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ONDRIX_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(_san_flags)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
  # Thread ownership checks run in every sanitizer build, whatever its type.
  add_compile_definitions(ONDRIX_ENABLE_DCHECKS)
endif()
