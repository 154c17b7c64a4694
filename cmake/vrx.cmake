# Build helpers shared by every folder. Sources are picked up by folder, so a
# new module needs no edit here: drop its .cpp/.h into its module folder.

set(VRX_SOURCE_ROOTS ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform
    ${PROJECT_SOURCE_DIR}/support)

# vrx_library(<target> [LINK <libs>...])
# A static library of every .cpp below the current folder, except those in
# folders holding a program (a file named main.cpp). Created only once the
# folder holds sources.
function(vrx_library target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/main.cpp)
  foreach(m IN LISTS mains)
    get_filename_component(dir ${m} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${dir}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${VRX_SOURCE_ROOTS})
  set(libs)
  foreach(l IN LISTS ARG_LINK)
    list(APPEND libs $<TARGET_NAME_IF_EXISTS:${l}>)
  endforeach()
  target_link_libraries(${target} PUBLIC ${libs} Threads::Threads)
endfunction()

# vrx_programs([LINK <libs>...])
# One program per folder below the current one that holds main.cpp; the
# program is named after its folder and built from that folder's sources.
function(vrx_programs)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/main.cpp)
  foreach(m IN LISTS mains)
    get_filename_component(dir ${m} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_executable(${name} ${srcs})
    target_include_directories(${name} PRIVATE ${VRX_SOURCE_ROOTS})
    set(libs)
    foreach(l IN LISTS ARG_LINK)
      list(APPEND libs $<TARGET_NAME_IF_EXISTS:${l}>)
    endforeach()
    target_link_libraries(${name} PRIVATE ${libs} Threads::Threads)
  endforeach()
endfunction()

# vrx_test_suites(<label> [LINK <libs>...])
# One GoogleTest program per folder below the current one (or the current
# folder itself), named <label>_<folder>_tests, labelled <label>.
function(vrx_test_suites label)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/tmp)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(dirs)
  foreach(t IN LISTS tests)
    get_filename_component(dir ${t} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(libs $<TARGET_NAME_IF_EXISTS:vrx_testfix>)
  foreach(l IN LISTS ARG_LINK)
    list(APPEND libs $<TARGET_NAME_IF_EXISTS:${l}>)
  endforeach()
  foreach(dir IN LISTS dirs)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
    if(rel STREQUAL "")
      set(rel "main")
    endif()
    string(REPLACE "/" "_" rel ${rel})
    set(name ${label}_${rel}_tests)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_executable(${name} ${srcs})
    target_include_directories(${name} PRIVATE ${VRX_SOURCE_ROOTS} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gtest_main
                          Threads::Threads)
    target_compile_definitions(${name} PRIVATE VRX_BUILD_DIR="${PROJECT_BINARY_DIR}"
                               VRX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # TMPDIR inside the build tree: the product's per-user private directory
    # and whatever the tests make through it stay out of /tmp.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES LABELS ${label} TIMEOUT 300
                                    ENVIRONMENT "TMPDIR=${PROJECT_BINARY_DIR}/tmp")
  endforeach()
endfunction()
