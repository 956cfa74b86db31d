# Sanitizers apply to everything the build compiles and links, so that tests, the library
# and the tool are instrumented alike.
if(VEXAAPI_SANITIZE)
  string(REPLACE "," ";" _vexa_sans "${VEXAAPI_SANITIZE}")
  foreach(_san IN LISTS _vexa_sans)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
# A fuzzing build instruments everything for libFuzzer's coverage feedback; the fuzz
# targets themselves link libFuzzer (fuzz/CMakeLists.txt).
if(VEXAAPI_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
