# Writes OUTPUT, the header that gives boardsim its version: VERSION and the
# commit of SOURCE_DIR as git sees it at build time (with "-modified" for
# uncommitted changes), or "unknown" where there is no git, or SOURCE_DIR is
# not the top of a repository (an unpacked tarball, even one inside another
# checkout). Written only when it changes, so that an unchanged commit
# recompiles nothing.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P version.cmake
cmake_minimum_required(VERSION 3.20)
set(commit unknown)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(status EQUAL 0)
  file(REAL_PATH "${SOURCE_DIR}" source)
  file(REAL_PATH "${top}" top)
endif()
if(status EQUAL 0 AND top STREQUAL source)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND NOT head STREQUAL "")
    set(commit ${head})
    # --no-optional-locks: a build must not take the index's lock from
    # whoever is committing at the same time.
    execute_process(COMMAND git --no-optional-locks -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
      set(commit "${commit}-modified")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "#pragma once
#define BOARDSIM_VERSION \"@VERSION@\"
#define BOARDSIM_COMMIT \"@commit@\"
" @ONLY)
