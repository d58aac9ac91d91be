# cmake -DSCRIPT=cmake/version.cmake -DWORK=<scratch dir> -P version_test.cmake
#
# Runs the version script on a fresh git repository of its own and on a source copy inside it, as
# scripts/package makes one inside the clone, and checks the commit each header names.
find_program(GIT git REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/repo/build-pkg/src/copy")

function(check what dir expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${dir} -DVERSION=9.8.7
                          -DOUTPUT=${WORK}/version.h -P "${SCRIPT}" RESULT_VARIABLE rc)
  file(READ "${WORK}/version.h" header)
  if(NOT rc EQUAL 0 OR NOT header MATCHES "#define ORVELLE_VERSION \"9\\.8\\.7\"\n"
     OR NOT header MATCHES "#define ORVELLE_COMMIT \"([^\"]*)\"")
    message(FATAL_ERROR "${what}: status ${rc}, header:\n${header}")
  endif()
  set(commit "${CMAKE_MATCH_1}")
  if(NOT commit STREQUAL expected)
    message(FATAL_ERROR "${what}: the commit is '${commit}', expected '${expected}'")
  endif()
  message(STATUS "${what}: '${commit}'")
endfunction()

function(git)
  execute_process(COMMAND "${GIT}" -C "${WORK}/repo" -c user.name=t -c user.email=t@example.org
                          ${ARGN} OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                          RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

check("not a checkout of its own" "${WORK}/repo" "")
git(init -q)
file(WRITE "${WORK}/repo/CMakeLists.txt" "# one tracked file\n")
file(WRITE "${WORK}/repo/build-pkg/src/copy/CMakeLists.txt" "# a copy, untracked\n")
git(add CMakeLists.txt)
git(commit -q -m first)
git(rev-parse --short HEAD)
set(hash "${out}")
check("a clean checkout" "${WORK}/repo" "${hash}")
git(tag -a v9.8.7 -m release)
check("a tagged checkout" "${WORK}/repo" "${hash}")
file(APPEND "${WORK}/repo/CMakeLists.txt" "# an edit\n")
check("a checkout with an edit" "${WORK}/repo" "${hash}-dirty")
check("a source copy inside a checkout" "${WORK}/repo/build-pkg/src/copy" "")
file(REMOVE_RECURSE "${WORK}")
