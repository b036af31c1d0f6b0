# VORN_SANITIZE=address,undefined or thread instruments every target of the build.
if(VORN_SANITIZE)
  set(_flags -fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer)
  if(VORN_SANITIZE MATCHES "undefined")
    # GDALDataType of older GDAL releases has no enumerator above 15, yet a
    # file's type may be one that newer releases name (GDT_CFloat16 = 16); the
    # value is carried, never switched on blindly, and GCC does not assume
    # enum ranges without -fstrict-enums. So the enum-range check is off.
    list(APPEND _flags -fno-sanitize-recover=all -fno-sanitize=enum)
  endif()
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()
