# Installs the Codex CLI the native execution tests and the demo run into
# the build tree with `npm ci`: the exact version package.json pins, from
# the tarballs package-lock.json names, each refused unless its SHA-512 is
# the lock's. For the tests and the demo only: the host neither builds nor
# runs with it. Run by the build (cmake -P) with SOURCE (the folder of
# package.json and its lock), PREFIX (where it goes) and STAMP set. An
# install that cannot be made (no npm, no registry) does not fail the build:
# PREFIX/unavailable.txt says why, and the tests that need the CLI skip
# with that reason, as the demo's steps that need it do.
foreach(var SOURCE PREFIX STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install.cmake: ${var} is not set")
  endif()
endforeach()

set(work ${PREFIX}.work)
file(REMOVE_RECURSE ${work} ${PREFIX})
file(MAKE_DIRECTORY ${work} ${PREFIX})

function(unavailable reason)
  message(WARNING "The pinned Codex CLI is not installed: ${reason}")
  file(WRITE ${PREFIX}/unavailable.txt "${reason}\n")
  file(REMOVE_RECURSE ${work})
  file(TOUCH ${STAMP})
endfunction()

find_program(NPM npm)
if(NOT NPM)
  unavailable("npm is not installed; scripts/install-deps installs it")
  return()
endif()
configure_file(${SOURCE}/package.json ${work}/package.json COPYONLY)
configure_file(${SOURCE}/package-lock.json ${work}/package-lock.json COPYONLY)
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${work}
                RESULT_VARIABLE installed OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT installed EQUAL 0)
  string(STRIP "${err}" err)
  unavailable("`npm ci` of @openai/codex failed (${installed}): ${err}")
  return()
endif()
file(READ ${work}/node_modules/@openai/codex/package.json manifest)
string(JSON version GET "${manifest}" version)
if(NOT version STREQUAL "0.177.3")
  unavailable("npm installed @openai/codex ${version}, not the pinned 0.177.3")
  return()
endif()
file(GLOB native ${work}/node_modules/@openai/codex-*/vendor/*/bin/codex)
if(NOT native)
  unavailable("@openai/codex has no native binary for this platform")
  return()
endif()
# Appears all at once: an install cut short leaves only its work folder.
file(REMOVE_RECURSE ${PREFIX})
file(RENAME ${work} ${PREFIX})
file(TOUCH ${STAMP})
