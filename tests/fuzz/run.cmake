# cmake -DFUZZER=<exe> -DRUNS=<n> -DCORPUS=<seed dir> -DWORK=<dir> -P run.cmake: runs a
# fuzz target for a fixed number of inputs from the seed corpus. New inputs
# land in WORK (emptied first), so every run starts from the same seeds.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/new)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=2048 -timeout=10
          -artifact_prefix=${WORK}/ ${WORK}/new ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that broke it is in ${WORK}")
endif()
