enable_language(RC)

# The 32-bit Windows build (cmake/mingw-i686.cmake): the platform layer's Win32 forms and
# the unit suites that already build on them, run under Wine. Modules join as their
# dependencies (WinHTTP, CNG, PCRE2 for the target) are in place.

# Windows 7 (6.1): the API level the sources compile against, and the minimum every
# binary's PE header declares, so the loader refuses an older system up front rather than
# at a missing import. Wide-character Win32 calls throughout.
set(STRUMIO_WINDOWS_MAJOR 6)
set(STRUMIO_WINDOWS_MINOR 1)
set(STRUMIO_WINDOWS_VERSION ${STRUMIO_WINDOWS_MAJOR}.${STRUMIO_WINDOWS_MINOR})
math(EXPR strumio_winnt "(${STRUMIO_WINDOWS_MAJOR} << 8) | ${STRUMIO_WINDOWS_MINOR}"
  OUTPUT_FORMAT HEXADECIMAL)
add_compile_definitions(_WIN32_WINNT=${strumio_winnt} WINVER=${strumio_winnt} UNICODE _UNICODE
  NOMINMAX WIN32_LEAN_AND_MEAN)
foreach(field os subsystem)
  add_link_options(-Wl,--major-${field}-version,${STRUMIO_WINDOWS_MAJOR}
    -Wl,--minor-${field}-version,${STRUMIO_WINDOWS_MINOR})
endforeach()
# libgcc, libstdc++ and winpthread inside every binary: nothing to ship beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

find_package(Threads REQUIRED)

# GoogleTest from Debian's sources, built for the target.
set(STRUMIO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${STRUMIO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)  # defines GTest::gtest, GTest::gtest_main, GTest::gmock

enable_testing()
include(GoogleTest)

# Programs and the library side by side, as they ship: a host loads strumio.dll from its
# own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# strumio_version_resource(target file-name VFT_DLL|VFT_APP description): the file version
# resource of a binary, from the project's version.
function(strumio_version_resource target file type description)
  set(STRUMIO_RC_FILE ${file})
  set(STRUMIO_RC_TYPE ${type})
  set(STRUMIO_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/api/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

add_library(strumio_core STATIC)
target_include_directories(strumio_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(strumio_core PUBLIC STRUMIO_VERSION_TEXT="${PROJECT_VERSION}")
target_link_libraries(strumio_core PUBLIC Threads::Threads)
add_subdirectory(src/platform)

add_custom_target(unit_tests)
# strumio_unit_test(name sources...): as on Linux, run by ctest through Wine.
function(strumio_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE strumio_core strumio_test_support GTest::gmock
    GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Listing the tests needs Wine too; the first Wine start builds its prefix and is slow.
  # STRUMIO_TEST_PROPERTIES: more ctest properties for the suites that follow.
  gtest_discover_tests(${name} PROPERTIES LABELS unit ${STRUMIO_TEST_PROPERTIES}
    DISCOVERY_TIMEOUT 300)
  add_dependencies(unit_tests ${name})
endfunction()
add_subdirectory(tests/support)
add_subdirectory(tests/unit/platform)

# --- Common pieces and the host library (CNG, std::regex, WinHTTP), with their suites.
add_subdirectory(src/hostkit)
target_link_libraries(strumio_core PUBLIC hostkit)
add_subdirectory(src/common)
add_subdirectory(tests/unit/common)
add_subdirectory(tests/unit/hostkit)

# --- The framework (threads, event loop, TCP client, HTTP server), the HTTP downloader
# and the tree overlay, with their suites. Tests that need nginx stay in the Linux build.
add_subdirectory(src/framework)
add_subdirectory(src/http)
add_subdirectory(src/tree)
add_subdirectory(tests/unit/framework)
add_subdirectory(tests/unit/http)
# The tree's texts test sets the machine's settings (see below).
set(STRUMIO_TEST_PROPERTIES RESOURCE_LOCK settings)
add_subdirectory(tests/unit/tree)
unset(STRUMIO_TEST_PROPERTIES)

# --- The peer side: the peer protocol, the share client, the download strategies, the
# video downloads and the library's entry points, with their suites.
add_subdirectory(src/p2p)
add_subdirectory(src/share)
add_subdirectory(src/strategy)
add_subdirectory(src/video)
add_subdirectory(src/api)
# Their tests set the library's settings, which on Windows are the machine's registry
# values rather than a file of each test's own: one test at a time.
set(STRUMIO_TEST_PROPERTIES RESOURCE_LOCK settings)
add_subdirectory(tests/unit/p2p)
add_subdirectory(tests/unit/share)
add_subdirectory(tests/unit/strategy)
add_subdirectory(tests/unit/video)
add_subdirectory(tests/unit/api)
unset(STRUMIO_TEST_PROPERTIES)

# --- What ships: strumio.dll, the library a proxy loads, with exactly the four entry
# points of its module definition file and the project's version; strumio.exe; checks.
add_library(strumio SHARED src/api/library_entry.cpp src/api/strumio.def)
set_target_properties(strumio PROPERTIES PREFIX "" OUTPUT_NAME strumio)
target_link_libraries(strumio PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,strumio_core>")
strumio_version_resource(strumio strumio.dll VFT_DLL "strumio video download accelerator")
add_subdirectory(tools)

# The release form in release/: the two binaries without their debug sections (the DLL is
# over ten times smaller so) and the DLL's import library, named for the Windows linkers
# that read it (mingw-w64's ld, lld-link).
set(STRUMIO_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
add_custom_command(
  OUTPUT ${STRUMIO_RELEASE_DIR}/strumio.dll ${STRUMIO_RELEASE_DIR}/strumio.exe
    ${STRUMIO_RELEASE_DIR}/strumio.lib
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STRUMIO_RELEASE_DIR}
  COMMAND ${CMAKE_STRIP} --strip-all -o ${STRUMIO_RELEASE_DIR}/strumio.dll $<TARGET_FILE:strumio>
  COMMAND ${CMAKE_STRIP} --strip-all -o ${STRUMIO_RELEASE_DIR}/strumio.exe
    $<TARGET_FILE:strumio_tool>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:strumio> ${STRUMIO_RELEASE_DIR}/strumio.lib
  DEPENDS strumio strumio_tool
  COMMENT "Writing the release form into release/")
add_custom_target(release ALL DEPENDS ${STRUMIO_RELEASE_DIR}/strumio.dll
  ${STRUMIO_RELEASE_DIR}/strumio.exe ${STRUMIO_RELEASE_DIR}/strumio.lib)

add_subdirectory(tests/windows)
add_subdirectory(bench/windows)
