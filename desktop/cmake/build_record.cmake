# Stamps the boot page's build record from git: the page build's version, the
# first eight hex digits of the revision, whether the tree has uncommitted
# changes, and the time of the build (UTC, milliseconds). Runs on every build;
# the file (and so the page) changes only when the revision or the dirty flag
# does, so an unchanged tree does not relink the program.
#
#   cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P build_record.cmake
set(sha "")
set(dirty false)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} rev-parse --short=8 HEAD
    OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(sha "")
  else()
    execute_process(COMMAND ${GIT} -c safe.directory=* -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT changes STREQUAL "")
      set(dirty true)
    endif()
  endif()
endif()

set(key "${VERSION} ${sha} ${dirty}")
if(EXISTS ${OUT}.key)
  file(READ ${OUT}.key old_key)
  if(old_key STREQUAL key AND EXISTS ${OUT})
    return()
  endif()
endif()

string(TIMESTAMP now "%Y-%m-%dT%H:%M:%S" UTC)
string(TIMESTAMP micro "%f" UTC)
string(SUBSTRING "${micro}000" 0 3 millis)
file(WRITE ${OUT} "{\"version\":\"${VERSION}\",\"sha\":\"${sha}\",\"dirty\":${dirty},\"builtAt\":\"${now}.${millis}Z\"}\n")
file(WRITE ${OUT}.key "${key}")
