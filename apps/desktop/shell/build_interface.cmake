# Produces the interface's built files in OUT_DIR: the production build when the interface's
# packages are installed, else the placeholder page, so that the program builds and starts on a
# machine without Node.js packages.
#   cmake -DUI_DIR=... -DOUT_DIR=... -DPLACEHOLDER_DIR=... -DNPM=... -DSTAMP=... -P build_interface.cmake
file(REMOVE_RECURSE ${OUT_DIR})
if(NPM AND EXISTS ${UI_DIR}/node_modules/.bin/vite)
  execute_process(
    COMMAND ${NPM} run --silent build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${UI_DIR}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the interface's production build failed (${rc})")
  endif()
else()
  message(STATUS "interface packages not installed: embedding the placeholder page")
  file(COPY ${PLACEHOLDER_DIR}/ DESTINATION ${OUT_DIR})
endif()
file(TOUCH ${STAMP})
