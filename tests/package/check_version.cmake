# cmake -DVERSION=x.y.z -DSOURCE=dir -P check_version.cmake
file(READ "${SOURCE}/resources/desktop/com.lanternpost.Quillcast.metainfo.xml" metainfo)
string(REGEX MATCH "<release version=\"([^\"]*)\"" _ "${metainfo}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "the metainfo's newest release is '${CMAKE_MATCH_1}', the project is at "
                      "${VERSION}: add a <release> to the metainfo")
endif()

find_program(PARSECHANGELOG dpkg-parsechangelog)
if(PARSECHANGELOG)
  execute_process(COMMAND ${PARSECHANGELOG} -l "${SOURCE}/debian/changelog" -S Version
                  OUTPUT_VARIABLE changelog OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-parsechangelog cannot read debian/changelog")
  endif()
else()
  file(STRINGS "${SOURCE}/debian/changelog" first LIMIT_COUNT 1)
  string(REGEX MATCH "^[a-z0-9.+-]+ \\(([^)]*)\\)" _ "${first}")
  set(changelog "${CMAKE_MATCH_1}")
endif()
if(NOT changelog STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog is at '${changelog}', the project at ${VERSION}: "
                      "add a changelog entry (dch -v ${VERSION})")
endif()
message(STATUS "version ${VERSION}: the metainfo and debian/changelog agree")
