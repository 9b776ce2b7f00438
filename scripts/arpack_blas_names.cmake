# Copies ARPACK's static library with its BLAS and LAPACK references renamed to the scipy_
# names of the core's scipy-openblas32, so that ARPACK runs on the core's OpenBLAS and no other
# BLAS is loaded for it. Run by the build (cmake -P) with:
#   NM, OBJCOPY   the tools
#   ARCHIVE       ARPACK's static library (Debian's libarpack2-dev ships it)
#   OPENBLAS      libscipy_openblas.so
#   OUTPUT        the renamed copy
# Two references go to the core instead: dlarnv_ and zlarnv_, the random draws of ARPACK's
# restart vectors, which the core answers from a seed of its own (src/core/arnoldi.cpp) because
# ARPACK's seed carries over from one solve to the next.
# Fails when a reference is left that the archive does not define and is not a C or gfortran
# runtime name, so a new ARPACK calling a routine scipy-openblas32 lacks stops the build here
# instead of binding to whatever BLAS the process happens to hold.
foreach(var NM OBJCOPY ARCHIVE OPENBLAS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "arpack_blas_names.cmake: ${var} is not set")
  endif()
endforeach()

function(symbols out)
  execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # "<value> <type> <name>" or "<type> <name>" (undefined): the name is the last field.
    if(line MATCHES "^[0-9a-fA-F ]* ?[A-Za-z] ([^ ]+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(undefined --undefined-only ${ARCHIVE})
symbols(defined --defined-only ${ARCHIVE})
symbols(provided --dynamic --defined-only ${OPENBLAS})

set(core_answers dlarnv_ zlarnv_)
set(map "")
set(unmapped "")
foreach(name IN LISTS undefined)
  if(name IN_LIST defined)
    continue()
  endif()
  if(name IN_LIST core_answers)
    string(APPEND map "${name} quorvane_arpack_${name}\n")
  elseif("scipy_${name}" IN_LIST provided)
    string(APPEND map "${name} scipy_${name}\n")
  elseif(NOT name MATCHES "^(_gfortran_|_GLOBAL_OFFSET_TABLE_$|__stack_chk_fail$|malloc$|free$|memcpy$|memset$|memmove$|powf?$)")
    list(APPEND unmapped "${name}")
  endif()
endforeach()
if(unmapped)
  message(FATAL_ERROR "ARPACK (${ARCHIVE}) calls routines ${OPENBLAS} does not provide: ${unmapped}")
endif()

foreach(name IN LISTS core_answers)
  if(NOT name IN_LIST undefined)
    message(FATAL_ERROR "ARPACK (${ARCHIVE}) no longer calls ${name}: its restart vectors would not come from the core's seed")
  endif()
endforeach()

file(WRITE "${OUTPUT}.map" "${map}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUTPUT}.map ${ARCHIVE} ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJCOPY} --redefine-syms failed on ${ARCHIVE}")
endif()
