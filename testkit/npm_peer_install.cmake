# Installs an outside program that the tests (and, for the Codex CLI, the
# demo) run into the build tree with `npm ci`: the exact version
# package.json pins, from the tarballs package-lock.json names, each
# refused unless its SHA-512 is the lock's. The host neither builds nor
# runs with it. Run by the build (cmake -P) with SOURCE (the folder of
# package.json and its lock), PREFIX (where it goes), STAMP, PACKAGE and
# VERSION (the pinned package) and NATIVE (a glob below node_modules that
# finds its platform binary) set, and TREE and TARGET, the build tree and
# the target of the install.
# An install that cannot be made (no npm, no registry) does not fail the
# build: PREFIX/unavailable.txt says why and how to try again, and the tests
# (and the demo's steps) that need the program skip with that reason. STAMP
# is written only once the package is there and checked, so every later
# build of the tree tries again until it is. With VORLITH_REQUIRE_PEERS=1
# in the environment (CI sets it) a failed install fails the build with its
# error instead. Install scripts never run: the platform binary is taken
# from its own package.
foreach(var SOURCE PREFIX STAMP PACKAGE VERSION NATIVE TREE TARGET)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_peer_install.cmake: ${var} is not set")
  endif()
endforeach()

set(work ${PREFIX}.work)
file(REMOVE ${STAMP})
file(REMOVE_RECURSE ${work} ${PREFIX})
file(MAKE_DIRECTORY ${work} ${PREFIX})

function(unavailable reason)
  file(REMOVE_RECURSE ${work})
  if("$ENV{VORLITH_REQUIRE_PEERS}" STREQUAL "1")
    message(FATAL_ERROR "The pinned ${PACKAGE} could not be installed: ${reason}")
  endif()
  # The way to try again ends the first line, the one a skip shows; npm's
  # own account of a failure follows on the lines after it.
  set(again "install it with `cmake --build ${TREE} --target ${TARGET}`, which any build of the tree also tries")
  string(FIND "${reason}" "\n" line_end)
  if(line_end LESS 0)
    set(text "${reason}; ${again}")
  else()
    string(SUBSTRING "${reason}" 0 ${line_end} first)
    string(SUBSTRING "${reason}" ${line_end} -1 rest)
    set(text "${first}; ${again}${rest}")
  endif()
  message(WARNING "The pinned ${PACKAGE} is not installed: ${text}")
  file(WRITE ${PREFIX}/unavailable.txt "${text}\n")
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
  unavailable("`npm ci` of ${PACKAGE} failed (${installed}): ${err}")
  return()
endif()
file(READ ${work}/node_modules/${PACKAGE}/package.json manifest)
string(JSON version GET "${manifest}" version)
if(NOT version STREQUAL VERSION)
  unavailable("npm installed ${PACKAGE} ${version}, not the pinned ${VERSION}")
  return()
endif()
file(GLOB native ${work}/node_modules/${NATIVE})
if(NOT native)
  unavailable("${PACKAGE} has no native binary for this platform")
  return()
endif()
# Appears all at once: an install cut short leaves only its work folder.
file(REMOVE_RECURSE ${PREFIX})
file(RENAME ${work} ${PREFIX})
file(TOUCH ${STAMP})
