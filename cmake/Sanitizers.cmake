# VORN_SANITIZE=address,undefined or thread instruments every target of the build.
if(VORN_SANITIZE)
  set(_flags -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer)
  if(VORN_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()
