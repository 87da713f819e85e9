# cmake -DSOURCE=<repo> -DBINARY=<dir> -P build.cmake: configures and builds
# the fuzz targets with clang-19. -DLWIP=<dir>: lwIP's source, if not where
# scripts/bootstrap puts it.
set(lwip)
if(LWIP)
  set(lwip -DZORVAN_LWIP_SOURCE_DIR=${LWIP})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/fuzz/project -B ${BINARY} -G Ninja
          -DCMAKE_C_COMPILER=/usr/bin/clang-19 -DCMAKE_CXX_COMPILER=/usr/bin/clang++-19
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_SOURCE_DIR=${SOURCE}
          ${lwip}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} COMMAND_ERROR_IS_FATAL ANY)
