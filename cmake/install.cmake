# Installation: the static and the shared engine library, the public header, a CMake package and
# two pkg-config files: hotword.pc links the shared library (the linker takes -lhotword_engine to
# mean the .so over the .a beside it, --static or not), hotword-static.pc names the .a by its path.
# Every installed file finds the others relative to its own location, so the installed tree can
# be moved or copied anywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS hotword_engine hotword_engine_shared EXPORT hotwordTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES engine/engine.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/engine)

set(HOTWORD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hotword)
install(EXPORT hotwordTargets NAMESPACE hotword:: DESTINATION ${HOTWORD_CMAKE_DIR})
configure_package_config_file(cmake/hotwordConfig.cmake.in
    "${CMAKE_CURRENT_BINARY_DIR}/hotwordConfig.cmake" INSTALL_DESTINATION ${HOTWORD_CMAKE_DIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/hotwordConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/hotwordConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/hotwordConfigVersion.cmake"
        DESTINATION ${HOTWORD_CMAKE_DIR})

# The .pc files lie in <libdir>/pkgconfig; their prefix is found from there.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix for a relocatable install")
endif()
file(RELATIVE_PATH HOTWORD_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" HOTWORD_PC_TO_PREFIX "${HOTWORD_PC_TO_PREFIX}")
foreach(pc hotword hotword-static)
  configure_file(cmake/${pc}.pc.in "${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

if(HOTWORD_BUILD_TESTS)
  add_test(NAME SharedEngineExportsOnlyThePublicCalls
           COMMAND sh "${PROJECT_SOURCE_DIR}/engine/install_check/exports.sh"
                   "$<TARGET_FILE:hotword_engine_shared>" "${PROJECT_SOURCE_DIR}/engine/engine.h"
                   "${CMAKE_NM}" "${CMAKE_OBJDUMP}")
endif()
# Sanitizer builds leave the sanitizer runtimes out of what a consumer links.
if(HOTWORD_BUILD_TESTS AND NOT HOTWORD_SANITIZE)
  add_test(NAME InstalledPackageBuildsACProgram
           COMMAND sh "${PROJECT_SOURCE_DIR}/engine/install_check/run.sh"
                   "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}" "${CMAKE_OBJDUMP}")
endif()
