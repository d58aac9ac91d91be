# Writes the header that tells the program its version and, when it is built from a git checkout,
# the commit: `cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P version.cmake`. Run at every
# build, so the commit follows new commits and edits without a new configure; the header is
# rewritten only when its text changes, so an unchanged tree recompiles nothing.
#
# The commit is `git describe --always --dirty` with tags left out: the short hash, "-dirty" when
# tracked files differ from it. It is absent when SOURCE_DIR is not the top of a work tree: a
# source tarball, or the copy that scripts/package builds inside the clone (which must not take
# the clone's commit), or when git is missing or refuses the tree.
find_program(ORVELLE_GIT git)
set(commit "")
if(ORVELLE_GIT)
  execute_process(COMMAND "${ORVELLE_GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(COMMAND "${ORVELLE_GIT}" -C "${SOURCE_DIR}" describe --always --dirty
                              --exclude=*
                      OUTPUT_VARIABLE described RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND described MATCHES "^[0-9a-f]+(-dirty)?$")
        set(commit "${described}")
      endif()
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT [[// Written by cmake/version.cmake at build time.
#pragma once
#define ORVELLE_VERSION "@VERSION@"
#define ORVELLE_COMMIT "@commit@"
]] @ONLY)
