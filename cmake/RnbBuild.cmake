# Project-wide build settings: language level, visibility, OpenSSL API level, sanitizers,
# install layout and the helpers every folder uses.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every deliverable exports only what its families mark with RNB_EXPORT (Bin/KRW30/krwexport.h).
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

option(RNB_BUILD_TESTS "Build the tests and the test equipment" ON)
option(RNB_BUILD_BENCHMARKS "Build the benchmarks" ON)
option(RNB_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# The libFuzzer targets, built with clang in <build>/fuzz and run briefly under CTest.
option(RNB_BUILD_FUZZ "Build the fuzz targets (clang) beside the tests" ON)
# The threaded clients and their tests under ThreadSanitizer, built in <build>/tsan and run under
# CTest (tests/tsan).
option(RNB_BUILD_TSAN "Build the threaded clients' tests with ThreadSanitizer beside the tests" ON)

add_compile_options(-Wall -Wextra)
# OpenSSL 3.0 with the 1.1 API still visible where the code needs it.
add_compile_definitions(OPENSSL_API_COMPAT=0x10100000L _GNU_SOURCE)
# Libraries refuse undefined symbols at link time, so a missing piece shows in the build.
add_link_options(-Wl,--enable-new-dtags)
set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} -Wl,--no-undefined")

option(RNB_FUZZ "Build only the libFuzzer targets and what they test (clang)" OFF)
if(RNB_FUZZ)
  # Every library instrumented for the fuzzer's coverage and the sanitizers; the targets link
  # libFuzzer's driver (tests/fuzz).
  # Quick to build (CI builds it on two cores), line tables for the reports.
  add_compile_options(-O1 -gline-tables-only
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

option(RNB_TSAN "Build only the threaded clients and their tests with ThreadSanitizer" OFF)
if(RNB_TSAN)
  if(RNB_SANITIZE OR RNB_FUZZ)
    message(FATAL_ERROR "RNB_TSAN cannot be combined with RNB_SANITIZE or RNB_FUZZ")
  endif()
  # Quick to build (CI builds it on two cores), line tables for the reports (-g1).
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(RNB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)

# The installation directory is fixed: programs and libraries find each other there.
set(RNB_INSTALL_DIR "/opt/apps/com.qvt.uosrnb/files/bin")
set(CMAKE_INSTALL_RPATH "${RNB_INSTALL_DIR}")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)
# Every user runs the installed programs and loads the libraries: the folders the install makes
# are 0755, programs and libraries 0755, data and settings 0644, whatever the installer's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_SO_NO_EXE OFF)

# Before any file is installed: every folder of the installation directory's path that this
# project makes is set to 0755 (made where missing), so that an install over folders an earlier
# one left closed to other users opens them again (cmake/InstallFolders.cmake).
function(rnb_install_folders)
  get_filename_component(app ${RNB_INSTALL_DIR} DIRECTORY)
  get_filename_component(app ${app} DIRECTORY)
  install(CODE "set(rnb_folders_dir \"${RNB_INSTALL_DIR}\")
set(rnb_folders_app \"${app}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/InstallFolders.cmake\")")
endfunction()
rnb_install_folders()

set(RNB_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/Bin/KRW30 ${PROJECT_SOURCE_DIR}/Bin)

# rnb_install_setting(<source> <installed name>): a settings file a deployment edits. Installed
# only where none exists; a re-install keeps the deployment's file and puts the shipped default
# beside it as <installed name>.default (cmake/InstallSetting.cmake).
function(rnb_install_setting source name)
  get_filename_component(source ${source} ABSOLUTE)
  install(CODE "set(rnb_setting_src \"${source}\")
set(rnb_setting_dir \"${RNB_INSTALL_DIR}\")
set(rnb_setting_name \"${name}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/InstallSetting.cmake\")")
endfunction()
