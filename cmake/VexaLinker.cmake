# Links with lld when the compiler can use it. A build links about a hundred test programs,
# each against the static internal archive, and GNU ld spends seconds on every one of them;
# lld does the same work several times faster. Any linker the compiler knows (-fuse-ld=NAME)
# may be chosen; an empty value keeps the compiler's default.
set(VEXAAPI_LINKER "lld" CACHE STRING "Linker for gcc's -fuse-ld= (lld, mold, gold, bfd; empty: the default)")

if(VEXAAPI_LINKER)
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "VEXAAPI_LINKER_WORKS_${VEXAAPI_LINKER}" _vexa_linker_check)
  check_linker_flag(CXX "-fuse-ld=${VEXAAPI_LINKER}" ${_vexa_linker_check})
  if(${_vexa_linker_check})
    add_link_options(-fuse-ld=${VEXAAPI_LINKER})
  else()
    message(STATUS "Linker ${VEXAAPI_LINKER} not usable: linking with the compiler's default")
  endif()
endif()
