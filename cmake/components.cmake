# Engine components: one static library per folder, tests beside their code. Every path here is
# relative to this project's own tree, so that it also builds as a subdirectory of another.
include(GNUInstallDirs)
set(HOTWORD_COMPONENTS "")

function(hotword_component name)
  cmake_parse_arguments(C "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${C_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${C_DIR}/*_test.cc")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  set(lib hw_${name})
  set(deps "")
  foreach(d ${C_DEPS})
    if(d MATCHES "::")
      list(APPEND deps ${d})
    else()
      list(APPEND deps hw_${d})
    endif()
  endforeach()
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_link_libraries(${lib} PUBLIC ${deps})
    set(scope PUBLIC)
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${deps})
    set(scope INTERFACE)
  endif()
  target_include_directories(${lib} ${scope} "${PROJECT_SOURCE_DIR}")
  if(sources)
    target_compile_options(${lib} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${HOTWORD_WARNINGS}>)
    if(NOT name STREQUAL "testing")
      set_property(GLOBAL APPEND PROPERTY HOTWORD_ENGINE_COMPONENTS ${lib})
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY HOTWORD_COMPONENT_NAMES ${name})
  set_property(GLOBAL PROPERTY HOTWORD_TESTS_${name} "${tests}")
endfunction()

# The whole engine, made of the objects the engine components compiled (no source is compiled a
# second time), linked two ways:
#   hotword_engine         static library; KISS FFT's objects are folded into it, so that an
#                          installed libhotword_engine.a needs nothing beyond the C library and libm
#   hotword_engine_shared  libhotword_engine.so.0, the same objects; its version script exports
#                          the calls of engine/engine.h and nothing else
# hotword::hotword_engine and hotword::hotword_engine_shared name them as the installed package
# does, for a project that adds this one as a subdirectory.
function(hotword_engine_library)
  get_property(components GLOBAL PROPERTY HOTWORD_ENGINE_COMPONENTS)
  set(objects "")
  foreach(component ${components})
    list(APPEND objects $<TARGET_OBJECTS:${component}>)
  endforeach()
  hotword_kissfft_objects(kissfft_objects)

  add_library(hotword_engine STATIC ${objects} ${kissfft_objects})
  add_library(hotword_engine_shared SHARED ${objects} ${kissfft_objects})
  set(map "${PROJECT_SOURCE_DIR}/cmake/hotword_engine.map")
  set_target_properties(hotword_engine_shared PROPERTIES
      OUTPUT_NAME hotword_engine VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
      LINK_DEPENDS "${map}")
  target_link_options(hotword_engine_shared PRIVATE "LINKER:--version-script=${map}")
  if(NOT HOTWORD_BUILD_FUZZ)  # clang leaves the sanitizer runtime out of shared libraries
    target_link_options(hotword_engine_shared PRIVATE "LINKER:--no-undefined")
  endif()
  foreach(lib hotword_engine hotword_engine_shared)
    target_include_directories(${lib} INTERFACE
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${lib} PRIVATE m)
    add_library(hotword::${lib} ALIAS ${lib})
  endforeach()
endfunction()

# Extracts the members of the 16-bit KISS FFT archive into the build tree (at build time, again
# whenever the archive changes) and returns the paths of the object files in out_var.
function(hotword_kissfft_objects out_var)
  get_target_property(archive kissfft::kissfft-int16_t IMPORTED_LOCATION_RELEASE)
  if(NOT archive)
    get_target_property(archive kissfft::kissfft-int16_t LOCATION)
  endif()
  execute_process(COMMAND "${CMAKE_AR}" t "${archive}" OUTPUT_VARIABLE members
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR members STREQUAL "")
    message(FATAL_ERROR "Cannot list the members of ${archive}. Run scripts/setup.")
  endif()
  string(REPLACE "\n" ";" members "${members}")
  set(dir "${PROJECT_BINARY_DIR}/kissfft_objects")
  set(objects "")
  foreach(member ${members})
    list(APPEND objects "${dir}/${member}")
  endforeach()
  file(MAKE_DIRECTORY "${dir}")
  add_custom_command(OUTPUT ${objects}
                     COMMAND "${CMAKE_AR}" x "${archive}"
                     COMMAND "${CMAKE_COMMAND}" -E touch ${objects}
                     WORKING_DIRECTORY "${dir}" DEPENDS "${archive}"
                     COMMENT "Extracting the objects of ${archive}" VERBATIM)
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

function(hotword_component_tests)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  get_property(names GLOBAL PROPERTY HOTWORD_COMPONENT_NAMES)
  foreach(name ${names})
    get_property(tests GLOBAL PROPERTY HOTWORD_TESTS_${name})
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE hw_${name} hw_testing GTest::gmock GTest::gtest_main)
      target_compile_options(${name}_tests PRIVATE ${HOTWORD_WARNINGS})
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
